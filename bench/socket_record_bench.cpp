// Cost of recording a socket transfer next to the transfer itself, in one
// run: send and recv on a loopback UDP pair and a TCP request/response on a
// loopback connection, raw and followed by the library's recording steps
// (qv_socket_tx / qv_socket_rx), and the recording steps alone. (A connected
// UDP socket asks the kernel for its peer at every transfer, to notice a
// change of peer.) Runs in its own IPC namespace, never on the host's segments.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tlv.h"

namespace {

TrackProcess *g_proc;
int g_a = -1, g_b = -1;    // connected UDP pair: g_a sends to g_b
int g_tc = -1, g_ts = -1;  // loopback TCP connection: client, server end

int udp_bound() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr *)&a, sizeof a);
  return fd;
}

void connect_to(int fd, int peer) {
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  getsockname(peer, (struct sockaddr *)&a, &l);
  connect(fd, (struct sockaddr *)&a, sizeof a);
}

bool setup() {
  if (!qvi_tlv_init(1)) return false;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t start = ((uint64_t)tv.tv_sec + 11644473600ULL) * 1000000ULL;
  VX_TLV_TYPE *rec = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, getpid(), getppid(), start);
  if (!rec) return false;
  g_proc = (TrackProcess *)qv_tlv_payload(rec);
  g_proc->id.pid = getpid();
  g_proc->id.ppid = getppid();
  g_proc->id.starttime = start;
  qvi_tlv_proc_new(rec);
  g_a = udp_bound();
  g_b = udp_bound();
  connect_to(g_a, g_b);
  connect_to(g_b, g_a);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, (struct sockaddr *)&a, sizeof a);
  listen(l, 1);
  g_tc = socket(AF_INET, SOCK_STREAM, 0);
  connect_to(g_tc, l);
  g_ts = accept(l, nullptr, nullptr);
  close(l);
  return add_sock(g_proc, g_a, VX_SOCK_NONE) && add_sock(g_proc, g_b, VX_SOCK_NONE) &&
         add_sock(g_proc, g_tc, VX_SOCK_NONE) && add_sock(g_proc, g_ts, VX_SOCK_NONE);
}

char g_buf[64];

void BM_SendRaw(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(send(g_a, g_buf, sizeof g_buf, 0));
    recv(g_b, g_buf, sizeof g_buf, MSG_DONTWAIT);  // keep the queue short
  }
}

void BM_SendRecorded(benchmark::State &state) {
  for (auto _ : state) {
    ssize_t n = send(g_a, g_buf, sizeof g_buf, 0);
    if (n > 0) benchmark::DoNotOptimize(qv_socket_tx(g_proc, g_a, n, nullptr));
    recv(g_b, g_buf, sizeof g_buf, MSG_DONTWAIT);
  }
}

void BM_RecvRaw(benchmark::State &state) {
  for (auto _ : state) {
    send(g_a, g_buf, sizeof g_buf, 0);
    benchmark::DoNotOptimize(recv(g_b, g_buf, sizeof g_buf, 0));
  }
}

void BM_RecvRecorded(benchmark::State &state) {
  for (auto _ : state) {
    send(g_a, g_buf, sizeof g_buf, 0);
    ssize_t n = recv(g_b, g_buf, sizeof g_buf, 0);
    if (n > 0) benchmark::DoNotOptimize(qv_socket_rx(g_proc, g_b, n, nullptr));
  }
}

// The recording step without the system call: the cost a wrapper adds.
void BM_RecordTxOnly(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv_socket_tx(g_proc, g_a, 64, nullptr));
}

void BM_RecordRxOnly(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv_socket_rx(g_proc, g_b, 64, nullptr));
}

// TCP: request and response on one connection, each side recorded.
void BM_TcpExchangeRaw(benchmark::State &state) {
  for (auto _ : state) {
    send(g_tc, g_buf, sizeof g_buf, 0);
    recv(g_ts, g_buf, sizeof g_buf, 0);
    send(g_ts, g_buf, sizeof g_buf, 0);
    benchmark::DoNotOptimize(recv(g_tc, g_buf, sizeof g_buf, 0));
  }
}

void BM_TcpExchangeRecorded(benchmark::State &state) {
  for (auto _ : state) {
    qv_socket_tx(g_proc, g_tc, send(g_tc, g_buf, sizeof g_buf, 0), nullptr);
    qv_socket_rx(g_proc, g_ts, recv(g_ts, g_buf, sizeof g_buf, 0), nullptr);
    qv_socket_tx(g_proc, g_ts, send(g_ts, g_buf, sizeof g_buf, 0), nullptr);
    benchmark::DoNotOptimize(qv_socket_rx(g_proc, g_tc, recv(g_tc, g_buf, sizeof g_buf, 0), nullptr));
  }
}

void BM_RecordTcpTxOnly(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv_socket_tx(g_proc, g_ts, 64, nullptr));
}

BENCHMARK(BM_SendRaw);
BENCHMARK(BM_SendRecorded);
BENCHMARK(BM_RecvRaw);
BENCHMARK(BM_RecvRecorded);
BENCHMARK(BM_RecordTxOnly);
BENCHMARK(BM_RecordRxOnly);
BENCHMARK(BM_TcpExchangeRaw);
BENCHMARK(BM_TcpExchangeRecorded);
BENCHMARK(BM_RecordTcpTxOnly);

}  // namespace

int main(int argc, char **argv) {
  if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    perror("unshare(CLONE_NEWIPC)");
    return 2;
  }
  if (!setup()) {
    fprintf(stderr, "socket_record_bench: set-up failed\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
