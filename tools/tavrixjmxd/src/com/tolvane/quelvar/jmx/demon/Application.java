package com.tolvane.quelvar.jmx.demon;

import com.sun.tools.attach.VirtualMachine;
import com.sun.tools.attach.VirtualMachineDescriptor;

import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Instant;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServerConnection;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.remote.JMXConnector;
import javax.management.remote.JMXConnectorFactory;
import javax.management.remote.JMXServiceURL;

/**
 * The JMX daemon that the agent launches once per user: it connects to the
 * agent's link, says who it is, reads the MBean attributes that the agent's
 * command list names from the Java processes of its own user, and answers
 * bean-list requests. It ends on the agent's stop frame or when the link
 * closes.
 *
 * Arguments: -port=N connects to 127.0.0.1:N; without it the agent's
 * Unix-domain socket "/opt/tavrix/port" is used (below TAVRIX_TEST_ROOT when
 * that is set).
 */
public final class Application {
    static final int HELLO = 0x11111111;
    static final int CONFIG = 0x11111112;
    static final int VALUES = 0x11111113;
    static final int BEAN_LIST_REQUEST = 0x11111114;
    static final int BEAN_LIST = 0x11111115;
    static final int STOP = 0x11111116;

    /** Largest frame accepted from the agent. */
    static final int MAX_FRAME = 16 << 20;

    static final int ERROR_OK = 0;
    static final int ERROR_WARN = 1;
    static final int ERROR_CRIT = 2;
    static final int ERROR_UNKNOWN = 3;

    private final DataInputStream in;
    private final DataOutputStream out;
    private final String user = System.getProperty("user.name");
    private final long ownPid = ProcessHandle.current().pid();
    private final ScheduledExecutorService scheduler = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "jmx-poll");
        t.setDaemon(true);
        return t;
    });
    private final List<ScheduledFuture<?>> scheduled = new ArrayList<>();
    /** Connections to the Java processes of this user, by pid. */
    private final Map<String, JMXConnector> connectors = new HashMap<>();

    private Application(InputStream in, OutputStream out) {
        this.in = new DataInputStream(in);
        this.out = new DataOutputStream(out);
    }

    public static void main(String[] args) throws Exception {
        int port = -1;
        for (String a : args) {
            if (a.startsWith("-port=")) port = Integer.parseInt(a.substring(6));
            else log("ignoring argument " + a);
        }
        InputStream in;
        OutputStream out;
        if (port > 0) {
            Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
            // Any local user can listen on a loopback port while the agent is
            // away; only a link that root (or this daemon's own user) holds
            // gets to name the processes this daemon reads.
            long owner = linkOwner(port, s.getLocalPort());
            long self = ((Number) Files.getAttribute(Paths.get("/proc/self"), "unix:uid")).longValue();
            if (owner != 0 && owner != self) {
                log("the link on port " + port + " belongs to uid " + owner + ", not to the agent; not used");
                System.exit(1);
            }
            in = s.getInputStream();
            out = s.getOutputStream();
        } else {
            String root = System.getenv("TAVRIX_TEST_ROOT");
            Path p = Paths.get((root == null ? "" : root) + "/opt/tavrix/port");
            SocketChannel ch = SocketChannel.open(UnixDomainSocketAddress.of(p));
            in = Channels.newInputStream(ch);
            out = Channels.newOutputStream(ch);
        }
        log("connected as " + System.getProperty("user.name") + ", pid " + ProcessHandle.current().pid());
        new Application(in, out).run();
        log("exit");
        System.exit(0);
    }

    /**
     * The uid owning the agent's end of this connection (-1 when it is not
     * found): the entry of the kernel's TCP table whose local end is the
     * link's port and whose remote end is this socket's port, both on
     * 127.0.0.1.
     */
    static long linkOwner(int serverPort, int clientPort) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/net/tcp"))) {
            String[] f = line.trim().split("\\s+");
            if (f.length < 8 || !f[0].endsWith(":")) continue;
            String[] local = f[1].split(":");
            String[] remote = f[2].split(":");
            if (local.length != 2 || remote.length != 2) continue;
            if (local[0].equalsIgnoreCase("0100007F") && remote[0].equalsIgnoreCase("0100007F")
                    && Integer.parseInt(local[1], 16) == serverPort && Integer.parseInt(remote[1], 16) == clientPort)
                return Long.parseLong(f[7]);
        }
        return -1;
    }

    static void log(String msg) {
        System.out.println(Instant.now() + " tavrixjmxd: " + msg);
        System.out.flush();
    }

    private void run() throws IOException {
        Map<String, Object> hello = new LinkedHashMap<>();
        hello.put("clientname", "JMX Client");
        hello.put("user", user);
        hello.put("pid", Long.toString(ownPid));
        send(HELLO, Json.write(hello));
        while (true) {
            int length;
            int id;
            try {
                length = in.readInt();
                id = in.readInt();
            } catch (EOFException e) {
                log("link closed");
                return;
            }
            if (length < 0 || length > MAX_FRAME) {
                log("frame of " + (length & 0xffffffffL) + " bytes refused");
                return;
            }
            byte[] payload = new byte[length];
            in.readFully(payload);
            switch (id) {
                case CONFIG:
                    configure(text(payload));
                    break;
                case BEAN_LIST_REQUEST:
                    scheduler.execute(this::sendBeanList);
                    break;
                case STOP:
                    log("stop received");
                    return;
                default:
                    log("unknown message id " + Integer.toHexString(id));
            }
        }
    }

    private static String text(byte[] payload) {
        int n = payload.length;
        while (n > 0 && payload[n - 1] == 0) n--;
        return new String(payload, 0, n, StandardCharsets.UTF_8);
    }

    private void send(int id, String json) throws IOException {
        byte[] body = json.getBytes(StandardCharsets.UTF_8);
        synchronized (out) {
            out.writeInt(body.length + 1);
            out.writeInt(id);
            out.write(body);
            out.write(0);
            out.flush();
        }
    }

    /** One JMX command of the agent's list. */
    static final class Command {
        String name;
        long groupid;
        long interval;
        String process;
        String object;
        String attribute;
        String subattribute;
        Double warn;
        Double crit;
    }

    @SuppressWarnings("unchecked")
    private void configure(String json) {
        List<Command> commands = new ArrayList<>();
        try {
            Map<String, Object> root = (Map<String, Object>) Json.parse(json);
            Object list = root.get("commands");
            if (list instanceof List) {
                for (Object o : (List<Object>) list) {
                    if (!(o instanceof Map)) continue;
                    Map<String, Object> m = (Map<String, Object>) o;
                    Command c = new Command();
                    c.name = Json.text(m, "name");
                    c.groupid = Json.number(m, "groupid", 0);
                    c.interval = Json.number(m, "interval", 0);
                    c.process = Json.text(m, "process");
                    c.object = Json.text(m, "object");
                    c.attribute = Json.text(m, "attribute");
                    c.subattribute = Json.text(m, "subattribute");
                    c.warn = threshold(Json.text(m, "warnthreshold"));
                    c.crit = threshold(Json.text(m, "critthreshold"));
                    if (c.name == null || c.process == null || c.object == null || c.attribute == null) {
                        log("command without name, process, object or attribute skipped");
                        continue;
                    }
                    commands.add(c);
                }
            }
        } catch (RuntimeException e) {
            log("bad configuration: " + e);
            return;
        }
        scheduler.execute(() -> {
            for (ScheduledFuture<?> f : scheduled) f.cancel(false);
            scheduled.clear();
            for (Command c : commands) {
                // A cron-scheduled command arrives with interval 0: it is read
                // once per configuration.
                if (c.interval > 0)
                    scheduled.add(scheduler.scheduleAtFixedRate(() -> poll(c), 0, c.interval, TimeUnit.SECONDS));
                else
                    scheduled.add(scheduler.schedule(() -> poll(c), 0, TimeUnit.SECONDS));
            }
            log("configured " + commands.size() + " commands");
        });
    }

    private static Double threshold(String t) {
        if (t == null || t.isEmpty()) return null;
        try {
            return Double.valueOf(t.trim());
        } catch (NumberFormatException e) {
            return null;
        }
    }

    /** The Java processes of this user other than this daemon. */
    private List<VirtualMachineDescriptor> ownVms() {
        List<VirtualMachineDescriptor> vms = new ArrayList<>();
        for (VirtualMachineDescriptor d : VirtualMachine.list()) {
            if (d.id().equals(Long.toString(ownPid))) continue;
            try {
                if (!Files.getOwner(Paths.get("/proc", d.id())).getName().equals(user)) continue;
            } catch (IOException e) {
                continue;
            }
            vms.add(d);
        }
        return vms;
    }

    private MBeanServerConnection connection(VirtualMachineDescriptor d) throws Exception {
        JMXConnector c = connectors.get(d.id());
        if (c != null) {
            try {
                c.getConnectionId();
                return c.getMBeanServerConnection();
            } catch (IOException e) {
                connectors.remove(d.id());
                try {
                    c.close();
                } catch (IOException ignored) {
                    // the process went away
                }
            }
        }
        VirtualMachine vm = VirtualMachine.attach(d);
        String address;
        try {
            address = vm.startLocalManagementAgent();
        } finally {
            vm.detach();
        }
        c = JMXConnectorFactory.connect(new JMXServiceURL(address));
        connectors.put(d.id(), c);
        return c.getMBeanServerConnection();
    }

    private static boolean matches(Command c, VirtualMachineDescriptor d) {
        return c.process.equals("*") || d.id().equals(c.process) || d.displayName().contains(c.process);
    }

    private void poll(Command c) {
        List<Object> values = new ArrayList<>();
        for (VirtualMachineDescriptor d : ownVms()) {
            if (!matches(c, d)) continue;
            String output;
            int code;
            try {
                Object v = connection(d).getAttribute(new ObjectName(c.object), c.attribute);
                if (c.subattribute != null && v instanceof CompositeData)
                    v = ((CompositeData) v).get(c.subattribute);
                output = String.valueOf(v);
                code = judge(c, v);
            } catch (Exception e) {
                output = e.toString();
                code = ERROR_UNKNOWN;
            }
            Map<String, Object> r = new LinkedHashMap<>();
            r.put("name", c.name);
            r.put("groupid", c.groupid);
            r.put("output", output);
            r.put("errorCode", code);
            r.put("millisSince1970", System.currentTimeMillis());
            r.put("pid", Long.parseLong(d.id()));
            r.put("virtualMachineName", d.displayName());
            values.add(r);
        }
        if (values.isEmpty()) {
            log("no Java process of " + user + " matches " + c.process + " for " + c.name);
            return;
        }
        try {
            send(VALUES, Json.write(values));
        } catch (IOException e) {
            log("sending values failed: " + e);
        }
    }

    private static int judge(Command c, Object v) {
        if (!(v instanceof Number)) return ERROR_OK;
        double d = ((Number) v).doubleValue();
        if (c.crit != null && d >= c.crit) return ERROR_CRIT;
        if (c.warn != null && d >= c.warn) return ERROR_WARN;
        return ERROR_OK;
    }

    private void sendBeanList() {
        List<Object> processes = new ArrayList<>();
        for (VirtualMachineDescriptor d : ownVms()) {
            List<Object> objects = new ArrayList<>();
            try {
                MBeanServerConnection mbs = connection(d);
                for (ObjectName n : mbs.queryNames(null, null)) {
                    List<Object> attributes = new ArrayList<>();
                    try {
                        for (MBeanAttributeInfo a : mbs.getMBeanInfo(n).getAttributes()) attributes.add(a.getName());
                    } catch (Exception e) {
                        // an MBean that went away between the query and its info
                    }
                    Map<String, Object> o = new LinkedHashMap<>();
                    o.put("name", n.getCanonicalName());
                    o.put("attributes", attributes);
                    objects.add(o);
                }
            } catch (Exception e) {
                log("bean list of " + d.id() + " failed: " + e);
                continue;
            }
            Map<String, Object> p = new LinkedHashMap<>();
            p.put("process", d.displayName());
            p.put("pid", d.id());
            p.put("user", user);
            p.put("objects", objects);
            processes.add(p);
        }
        try {
            send(BEAN_LIST, Json.write(processes));
        } catch (IOException e) {
            log("sending the bean list failed: " + e);
        }
    }
}
