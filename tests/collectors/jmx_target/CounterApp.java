import java.lang.management.ManagementFactory;
import java.util.concurrent.atomic.AtomicLong;

import javax.management.ObjectName;

/**
 * A Java process for the JMX tests: registers tavrix.test:type=Counter whose
 * attribute Count goes up by one on every read, prints "ready" and lives
 * until it is killed.
 */
public final class CounterApp {
    public interface CounterMBean {
        long getCount();

        String getLabel();
    }

    public static final class Counter implements CounterMBean {
        private final AtomicLong count = new AtomicLong();
        private final String label;

        Counter(String label) {
            this.label = label;
        }

        @Override
        public long getCount() {
            return count.incrementAndGet();
        }

        @Override
        public String getLabel() {
            return label;
        }
    }

    public static void main(String[] args) throws Exception {
        String label = args.length > 0 ? args[0] : "counter";
        ManagementFactory.getPlatformMBeanServer()
            .registerMBean(new Counter(label), new ObjectName("tavrix.test:type=Counter"));
        System.out.println("ready");
        System.out.flush();
        while (true) {
            Thread.sleep(60000);
        }
    }
}
