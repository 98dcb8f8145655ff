"""The bench's readers of what wrk, ws_load, strace, perf and /proc print, on samples of their
real output."""

import unittest

from wsbench import calls, load, procfs

WRK_OK = """\
Running 1s test @ http://127.0.0.1:38111/GetUserInfo
  1 threads and 4 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     5.10ms    1.54ms  11.74ms   73.44%
    Req/Sec   778.90     22.31   810.00     70.00%
  Latency Distribution
     50%    4.96ms
     75%    5.90ms
     90%    6.95ms
     99%   10.24ms
  776 requests in 1.00s, 1.16MB read
Requests/sec:    775.65
Transfer/sec:      1.16MB
"""

# Replies that were not 2xx or 3xx, socket errors of several kinds, latencies in µs and s.
WRK_ERRORS = """\
Running 10s test @ http://127.0.0.1:38111/GetUserInfo
  2 threads and 50 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   718.39us    1.02ms    1.20s    85.87%
    Req/Sec    59.05k     3.20k   66.17k    90.91%
  Latency Distribution
     50%  650.00us
     75%  800.12us
     90%    1.01ms
     99%    1.50s
  1176450 requests in 10.10s, 117.30MB read
  Socket errors: connect 0, read 12, write 3, timeout 7
  Non-2xx or 3xx responses: 40
Requests/sec: 116480.20
Transfer/sec:     11.61MB
"""

STRACE_C = """\
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 61.07    1.338462          21     61992           write
 20.55    0.450312          14     30996           sendto
 12.10    0.265235           8     30996        73 recvmsg
  6.21    0.136080          18      7219           epoll_wait
  0.07    0.001488          17        84        84 accept4
  0.00    0.000000           0         1           close
------ ----------- ----------- --------- --------- ----------------
100.00    2.191577          16    131288       157 total
"""

PERF_X = """\
# started on Mon Jan  4 20:17:48 2027

61992,,syscalls:sys_enter_write,1364107,100.00,,
30996,,syscalls:sys_enter_sendto,1364107,100.00,,
0,,syscalls:sys_enter_openat,1364107,100.00,,
<not counted>,,syscalls:sys_enter_read,0,0.00,,
7219,,syscalls:sys_enter_epoll_wait,1364107,100.00,,
"""


class WrkTest(unittest.TestCase):
    def test_report(self):
        self.assertEqual(load.parse_wrk(WRK_OK), {"requests": 776, "rps": 775.65, "p50": 4.96,
                                                  "p99": 10.24, "errors": 0})

    def test_errors_and_latency_units(self):
        r = load.parse_wrk(WRK_ERRORS)
        self.assertEqual(r["requests"], 1176450)
        self.assertEqual(r["rps"], 116480.20)
        self.assertAlmostEqual(r["p50"], 0.65)  # µs to ms
        self.assertAlmostEqual(r["p99"], 1500.0)  # s to ms
        self.assertEqual(r["errors"], 12 + 3 + 7 + 40)

    def test_latency_in_minutes(self):
        self.assertAlmostEqual(load.parse_wrk(WRK_OK.replace("10.24ms", "1.50m"))["p99"], 90e3)

    def test_unreadable_output_is_an_error(self):
        # wrk that could not connect at all prints no report.
        with self.assertRaises(RuntimeError):
            load.parse_wrk("unable to connect to 127.0.0.1:38112 Connection refused\n")
        with self.assertRaises(ValueError):
            load.parse_wrk(WRK_OK.replace("4.96ms", "4.96xs"))

    def test_socket_errors_counted_from_their_own_line(self):
        # A path that happens to read like an error count is no error.
        text = WRK_OK.replace("/GetUserInfo", "/read 5 timeout 9")
        self.assertEqual(load.parse_wrk(text)["errors"], 0)


class WsLoadTest(unittest.TestCase):
    def test_last_line_is_the_result(self):
        out = ('{"mode":"held","held":2,"errors":0}\n'
               '{"mode":"answered","held":2,"answered":2,"errors":0,"p99_us":10.5}\n')
        self.assertEqual(load.parse_ws_load(out)["answered"], 2)
        with self.assertRaises(RuntimeError):
            load.parse_ws_load("")


class CallCountTest(unittest.TestCase):
    def test_strace_summary(self):
        self.assertEqual(calls.parse_strace_summary(STRACE_C), {
            "write": (61992, 0), "sendto": (30996, 0), "recvmsg": (30996, 73),
            "epoll_wait": (7219, 0), "accept4": (84, 84), "close": (1, 0)})

    def test_perf_counts(self):
        # Calls never made, and tracepoints not counted, are left out.
        self.assertEqual(calls.parse_perf_counts(PERF_X), {
            "write": (61992, 0), "sendto": (30996, 0), "epoll_wait": (7219, 0)})

    def test_per_request(self):
        total, by = calls.per({"write": (200, 0), "recvmsg": (100, 10)}, 100)
        self.assertEqual(total, 3.0)
        self.assertEqual(by, {"write": (2.0, 0.0), "recvmsg": (1.0, 0.1)})
        self.assertEqual(calls.per({"write": (5, 0)}, 0)[0], 5.0)  # nothing completed


class ProcTest(unittest.TestCase):
    def test_stat_with_a_name_of_blanks_and_parentheses(self):
        text = ("4242 (a) b (c)) S 4200 4242 4242 0 -1 4194560 1082 0 0 0 "
                "137 58 0 0 20 0 8 0 123456 1000000 2000 18446744073709551615\n")
        f = procfs.parse_stat(text)
        self.assertEqual((f[0], f[1]), ("S", "4200"))
        self.assertEqual((f[11], f[12]), ("137", "58"))  # utime, stime

    def test_status(self):
        text = ("Name:\tws_server\nUmask:\t0022\nState:\tS (sleeping)\nTracerPid:\t0\n"
                "VmRSS:\t    9052 kB\nThreads:\t9\n")
        self.assertEqual(procfs.parse_status(text, "VmRSS"), 9052)
        self.assertEqual(procfs.parse_status(text, "Threads"), 9)
        self.assertEqual(procfs.parse_status(text, "VmSwap"), 0)
        # "Tracer" alone is not "TracerPid".
        self.assertEqual(procfs.parse_status("TracerPid:\t77\n", "Tracer"), 0)

    def test_descriptor_limit(self):
        head = "Limit                     Soft Limit           Hard Limit           Units     \n"
        text = (head + "Max cpu time              unlimited            unlimited            seconds   \n"
                "Max open files            1048576              1048576              files     \n")
        self.assertEqual(procfs.parse_nofile_limit(text), 1048576)
        unlimited = text.replace("1048576              1048576", "unlimited            unlimited")
        self.assertEqual(procfs.parse_nofile_limit(unlimited), 0)

    def test_loadavg(self):
        self.assertEqual(procfs.parse_loadavg("3.71 2.05 1.10 4/712 98765\n"), 3.71)


if __name__ == "__main__":
    unittest.main()
