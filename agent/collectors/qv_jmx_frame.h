// Frames between the agent's JMX link and the JMX daemons: a 4-byte length,
// a 4-byte message id (both big-endian) and length payload bytes (a JSON
// text with its terminating zero, or one byte).
//
// Frames come from other users' processes: a payload longer than
// QV_JMX_FRAME_MAX is refused before anything is allocated, and the link
// reads through qv_jmx_frame_read so that a client that stops half-way
// through a frame holds only its own buffer.
#pragma once

#include <cstdint>

constexpr uint32_t QV_JMX_MSG_HELLO = 0x11111111;
constexpr uint32_t QV_JMX_MSG_CONFIG = 0x11111112;
constexpr uint32_t QV_JMX_MSG_VALUES = 0x11111113;
constexpr uint32_t QV_JMX_MSG_BEAN_LIST_REQUEST = 0x11111114;
constexpr uint32_t QV_JMX_MSG_BEAN_LIST = 0x11111115;
constexpr uint32_t QV_JMX_MSG_STOP = 0x11111116;

// Largest payload accepted (bean lists of big application servers fit).
constexpr uint32_t QV_JMX_FRAME_MAX = 16u << 20;

// One received frame. The payload holds length bytes plus one zero byte
// that is not counted, so it can always be read as a text; null when
// length is 0.
struct MessageType {
  uint32_t length;
  uint32_t id;
  char *payload;
};

// Sends one frame, waiting at most 5 s for room when the socket is
// non-blocking. 1 on success; 0 after logging "mesg_send msg length
// failed" (header) or "mesg_send msg data failed".
int mesg_send(int socket, uint32_t id, const void *data, uint32_t length);

// Receives one whole frame (waiting at most 5 s between pieces); null after
// logging "msg header interrupted", "msg data interrupted", "malloc failed"
// or a length above the cap. Free the result with mesg_free.
MessageType *mesg_recv(int socket);

// Frees *message and nulls it; null is ignored.
void mesg_free(MessageType **message);

// A frame being read piece by piece from a non-blocking socket.
struct qv_jmx_frame_reader {
  unsigned char header[8];
  uint32_t header_have;   // header bytes read so far
  MessageType *message;   // after the header: the frame being filled
  uint32_t payload_have;  // payload bytes read so far
};

enum class qv_frame_status {
  again,   // no complete frame yet; read again when the socket is readable
  frame,   // *out holds a complete frame (the caller frees it)
  closed,  // the peer closed the connection (between or inside a frame)
  failed,  // read error, or a length above the cap (*why says which)
};

// Reads what the socket has, up to the end of the current frame. `why`
// receives a constant text on `failed`.
qv_frame_status qv_jmx_frame_read(int socket, qv_jmx_frame_reader *reader, MessageType **out, const char **why);

// True while a frame has been started but not finished.
bool qv_jmx_frame_partial(const qv_jmx_frame_reader *reader);

// Frees a partly read frame and empties the reader.
void qv_jmx_frame_reader_reset(qv_jmx_frame_reader *reader);
