// The pieces of the JMX link that stand alone: the string set of user and
// Java lists, and the frames exchanged with the JMX daemons.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qv_jmx_frame.h"
#include "qv_string_set.h"

namespace {

// A set starts with room for 16 strings, keeps one copy of a repeated string, and doubles its room
// when it fills. A null set or null string makes an add return 0 and a lookup return false.
TEST(StringSet, KeepsOneCopyGrowsAndUnites) {
  StringSetType *a = createStringSet();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 16u);
  EXPECT_EQ(addStringToSet(a, "alice"), 1);
  EXPECT_EQ(addStringToSet(a, "alice"), 1);
  EXPECT_EQ(a->count, 1u);
  // The 16 new names join "alice" for 17 entries, one past the starting room of 16, so the
  // capacity goes to 32.
  for (int i = 0; i < 16; i++) addStringToSet(a, ("u" + std::to_string(i)).c_str());
  EXPECT_EQ(a->count, 17u);
  EXPECT_EQ(a->capacity, 32u);
  EXPECT_TRUE(stringSetContains(a, "u15"));
  // "u1 " differs from "u1" only by a trailing space, so this checks that the lookup compares
  // whole strings, not prefixes.
  EXPECT_FALSE(stringSetContains(a, "u1 "));
  EXPECT_FALSE(stringSetContains(nullptr, "alice"));
  EXPECT_FALSE(stringSetContains(a, nullptr));
  EXPECT_EQ(addStringToSet(nullptr, "x"), 0);
  EXPECT_EQ(addStringToSet(a, nullptr), 0);

  StringSetType *b = createStringSet();
  addStringToSet(b, "bob");
  addStringToSet(b, "alice");
  // The union keeps b's order first and skips "alice" the second time, so 2 + 17 entries give 18.
  StringSetType *u = stringSetUnion(b, a);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->count, 18u);
  EXPECT_STREQ(u->data[0], "bob");
  EXPECT_STREQ(u->data[1], "alice");
  // A null side counts as empty, so the union is a copy of b's two entries.
  StringSetType *only = stringSetUnion(nullptr, b);
  EXPECT_EQ(only->count, 2u);

  destroyStringSet(&a);
  destroyStringSet(&b);
  destroyStringSet(&u);
  destroyStringSet(&only);
  // Destroying clears the caller's pointer, so the second destroy receives a null set.
  EXPECT_EQ(a, nullptr);
  destroyStringSet(&a);
}

// fd_[0] plays the sending peer and fd_[1] the receiving side; header writes a length and an id,
// each as four bytes in network order.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0); }
  void TearDown() override {
    // Tests that close fd_[0] early set it to -1 so it is not closed twice.
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  void raw(const void *data, size_t n) { ASSERT_EQ(write(fd_[0], data, n), static_cast<ssize_t>(n)); }
  void header(uint32_t length, uint32_t id) {
    uint32_t h[2] = {htonl(length), htonl(id)};
    raw(h, sizeof h);
  }
  int fd_[2] = {-1, -1};
};

TEST_F(Frames, SendAndReceiveKeepLengthIdAndPayload) {
  const char json[] = "{\"a\":1}";
  // sizeof json counts the terminating zero, so the frame length is 8, not 7.
  ASSERT_EQ(mesg_send(fd_[0], QV_JMX_MSG_CONFIG, json, sizeof json), 1);
  unsigned char zero = 0;
  ASSERT_EQ(mesg_send(fd_[0], QV_JMX_MSG_STOP, &zero, 1), 1);
  ASSERT_EQ(mesg_send(fd_[0], QV_JMX_MSG_HELLO, nullptr, 0), 1);

  unsigned char wire[16];
  // MSG_PEEK reads the header without consuming it, so mesg_recv still gets the whole frame.
  ASSERT_EQ(recv(fd_[1], wire, 8, MSG_PEEK), 8);
  const unsigned char expect[8] = {0, 0, 0, sizeof json, 0x11, 0x11, 0x11, 0x12};
  EXPECT_EQ(memcmp(wire, expect, 8), 0) << "big-endian length, then id";

  MessageType *m = mesg_recv(fd_[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, QV_JMX_MSG_CONFIG);
  EXPECT_EQ(m->length, sizeof json);
  EXPECT_STREQ(m->payload, json);
  mesg_free(&m);
  EXPECT_EQ(m, nullptr);
  m = mesg_recv(fd_[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, QV_JMX_MSG_STOP);
  EXPECT_EQ(m->length, 1u);
  mesg_free(&m);
  m = mesg_recv(fd_[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 0u);
  // A zero-length frame arrives with a null payload rather than an empty string.
  EXPECT_EQ(m->payload, nullptr);
  mesg_free(&m);
}

TEST_F(Frames, ReceiveRefusesOversizeAndShortFrames) {
  header(0xFFFFFFFFu, QV_JMX_MSG_VALUES);
  // The oversize length is refused from the header alone, without reading a payload.
  EXPECT_EQ(mesg_recv(fd_[1]), nullptr);
  header(10, QV_JMX_MSG_VALUES);
  raw("abc", 3);
  close(fd_[0]);
  fd_[0] = -1;
  EXPECT_EQ(mesg_recv(fd_[1]), nullptr) << "peer closed inside the payload";
}

TEST_F(Frames, ReaderAssemblesByteByByteAndStopsAtTheCap) {
  // The non-blocking socket lets the reader return again instead of waiting for more bytes.
  fcntl(fd_[1], F_SETFL, O_NONBLOCK);
  qv_jmx_frame_reader r{};
  MessageType *m = nullptr;
  const char *why = "";
  EXPECT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::again);
  EXPECT_FALSE(qv_jmx_frame_partial(&r));

  std::string frame(8, '\0');
  const char body[] = "[1,2]";
  uint32_t h[2] = {htonl(sizeof body), htonl(QV_JMX_MSG_VALUES)};
  memcpy(frame.data(), h, 8);
  frame.append(body, sizeof body);
  // The frame is an 8-byte header plus 6 payload bytes, so 13 single bytes each leave it partial
  // and the 14th completes it.
  for (size_t i = 0; i + 1 < frame.size(); i++) {
    raw(&frame[i], 1);
    EXPECT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::again) << "after byte " << i;
    EXPECT_TRUE(qv_jmx_frame_partial(&r));
  }
  raw(&frame.back(), 1);
  ASSERT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::frame);
  EXPECT_EQ(m->id, QV_JMX_MSG_VALUES);
  EXPECT_STREQ(m->payload, body);
  mesg_free(&m);

  // Two frames in one write come out one by one.
  header(0, QV_JMX_MSG_HELLO);
  header(1, QV_JMX_MSG_STOP);
  raw("", 1);
  // The three writes sit in one buffer, and each read returns exactly one frame.
  ASSERT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::frame);
  EXPECT_EQ(m->id, QV_JMX_MSG_HELLO);
  mesg_free(&m);
  ASSERT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::frame);
  EXPECT_EQ(m->id, QV_JMX_MSG_STOP);
  mesg_free(&m);

  header(QV_JMX_FRAME_MAX + 1, QV_JMX_MSG_BEAN_LIST);
  EXPECT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::failed);
  EXPECT_STREQ(why, "frame length above the limit");
  // After a failure the reader is reset before it is used again.
  qv_jmx_frame_reader_reset(&r);

  header(5, QV_JMX_MSG_VALUES);
  raw("ab", 2);
  EXPECT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::again);
  close(fd_[0]);
  fd_[0] = -1;
  // The peer closes three bytes short of a 5-byte payload, so the read that was waiting now
  // reports closed.
  EXPECT_EQ(qv_jmx_frame_read(fd_[1], &r, &m, &why), qv_frame_status::closed);
  qv_jmx_frame_reader_reset(&r);
  EXPECT_FALSE(qv_jmx_frame_partial(&r));
}

TEST_F(Frames, SendGivesUpOnAPeerThatNeverReads) {
  fcntl(fd_[0], F_SETFL, O_NONBLOCK);
  int small = 4096;
  // A 4 KiB send buffer that nobody drains fills up early in the 1 MiB payload; mesg_send must
  // then return 0 within 30 seconds instead of blocking.
  setsockopt(fd_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mesg_send(fd_[0], QV_JMX_MSG_CONFIG, big.data(), static_cast<uint32_t>(big.size())), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
