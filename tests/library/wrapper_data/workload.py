# A workload run with and without the preloaded library; its output must be
# the same both times. Prints results only, never ports or process ids.
import errno
import os
import socket
import subprocess
import sys
import threading

d = sys.argv[1]
out = []


def err(fn):
    try:
        fn()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


# Files.
p = os.path.join(d, "f.txt")
with open(p, "w") as f:
    f.write("hello\n" * 100)
with open(p) as f:
    out.append(len(f.read()))
with open(p, "a+") as f:
    f.write("x")
    f.seek(0)
    out.append(len(f.read()))
fd = os.open(p, os.O_RDONLY)
out.append(os.pread(fd, 10, 5))
fd2 = os.dup(fd)
os.dup2(fd, fd2)
os.close(fd2)
os.close(fd)
os.rename(p, p + ".2")
os.unlink(p + ".2")
x = os.path.join(d, "x")
out.append(err(lambda: open(os.path.join(d, "missing"))))
out.append(err(lambda: os.close(9999)))
out.append(err(lambda: os.mkdir(d)))
out.append(err(lambda: os.close(os.open(x, os.O_WRONLY | os.O_CREAT | os.O_EXCL))))
out.append(err(lambda: os.open(x, os.O_WRONLY | os.O_CREAT | os.O_EXCL)))
out.append(err(lambda: os.rmdir(x)))

# TCP: an echo server in a thread, upper-casing what it gets.
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()


def serve():
    c, _ = srv.accept()
    while True:
        b = c.recv(100)
        if not b:
            break
        c.sendall(b.upper())
    c.close()


t = threading.Thread(target=serve)
t.start()
c = socket.create_connection(srv.getsockname())
for w in [b"abc", b"hello" * 100]:
    c.sendall(w)
    got = b""
    while len(got) < len(w):
        got += c.recv(1000)
    out.append((len(got), got[:8]))
c.sendall(b"peek")
out.append(c.recv(4, socket.MSG_PEEK))
out.append(c.recv(4))
c.close()
t.join()
srv.close()

# A port nobody listens on.
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
out.append(err(lambda: socket.create_connection(("127.0.0.1", port))))

# Non-blocking connect: in progress, then done.
lsn = socket.socket()
lsn.bind(("127.0.0.1", 0))
lsn.listen()
nb = socket.socket()
nb.setblocking(False)
out.append(errno.errorcode.get(nb.connect_ex(lsn.getsockname()), "0"))
a, _ = lsn.accept()
a.close()
nb.close()
lsn.close()

# UDP.
u1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u1.bind(("127.0.0.1", 0))
u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u2.sendto(b"ping", u1.getsockname())
data, addr = u1.recvfrom(100)
u1.sendto(data.upper(), addr)
out.append(u2.recvfrom(100)[0])
u2.connect(u1.getsockname())
u2.send(b"conn")
out.append(u1.recv(100))
u1.close()
u2.close()

# Child processes.
r = subprocess.run(["cat"], input=b"through cat", capture_output=True)
out.append((r.returncode, r.stdout))
out.append(subprocess.run(["sh", "-c", "exit 3"]).returncode)
out.append(err(lambda: subprocess.run([os.path.join(d, "no-such-program")])))
pid = os.posix_spawn("/bin/sh", ["sh", "-c", "exit 4"], os.environ)
out.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

print(out)
