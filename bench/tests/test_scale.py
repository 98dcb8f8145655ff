"""The scale measure's choice of CPUs and its tables, and the CPU lists it hands to taskset."""

import types
import unittest

from wsbench import cpus, scale


class CpuListTest(unittest.TestCase):
    def test_round_trip(self):
        for text, numbers in (("0", [0]), ("0-3", [0, 1, 2, 3]), ("0-3,8", [0, 1, 2, 3, 8]),
                              ("1,3,5-6", [1, 3, 5, 6])):
            self.assertEqual(cpus.parse_list(text), numbers)
            self.assertEqual(cpus.format_list(numbers), text)
        self.assertEqual(cpus.format_list([3, 2, 2, 0, 1]), "0-3")

    def test_bad_lists(self):
        for text in ("", "a", "3-1", "1-", "0,,2", "-2"):
            with self.assertRaises(ValueError, msg=text):
                cpus.parse_list(text)


class PlanTest(unittest.TestCase):
    def test_generators_get_the_cpus_beyond_the_largest_count(self):
        steps, clients = scale.plan([1, 2, 4, 8], list(range(15)))
        self.assertEqual(steps, [(1, [0]), (2, [0, 1]), (4, [0, 1, 2, 3]),
                                 (8, list(range(8)))])
        self.assertEqual(clients, list(range(8, 15)))

    def test_counts_that_leave_the_generators_too_little_are_dropped(self):
        # 8 server CPUs of 10 would leave the generators 2.
        steps, clients = scale.plan([1, 2, 4, 8], list(range(10)))
        self.assertEqual([n for n, _ in steps], [1, 2, 4])
        self.assertEqual(clients, list(range(4, 10)))
        steps, clients = scale.plan([1, 2, 4, 8], [0, 1])
        self.assertEqual((steps, clients), ([(1, [0])], [1]))
        self.assertEqual(scale.plan([1, 2], [0]), ([], []))

    def test_the_allowed_cpus_not_the_first_numbers(self):
        steps, clients = scale.plan([1, 2], [4, 5, 6, 9])
        self.assertEqual(steps, [(1, [4]), (2, [4, 5])])
        self.assertEqual(clients, [6, 9])

    def test_given_generator_cpus(self):
        steps, clients = scale.plan([1, 2, 4, 8], list(range(15)), [0, 1, 2, 3])
        self.assertEqual(clients, [0, 1, 2, 3])
        self.assertEqual(steps[-1], (8, list(range(4, 12))))
        steps, _ = scale.plan([1, 2, 4, 8], list(range(6)), [4, 5])
        self.assertEqual([n for n, _ in steps], [1, 2, 4])


def _round(rps, cpu, cps=None, ws_cpu=None):
    r = {"rps": rps, "p99": 1.0, "cpu_us": cpu, "calls": 4.1, "gen_pct": 30.0, "errors": 0}
    if cps is not None:
        r.update({"cps": cps, "ws_p99": 5.0, "ws_cpu_us": ws_cpu, "ws_calls": 13.0,
                  "ws_gen_pct": 20.0, "ws_errors": 0})
    return r


class TableTest(unittest.TestCase):
    RUN = {"steps": [], "clients": [8, 9], "busy": 0, "by_count": {
        1: {"ws_server": [_round(60e3, 14.0, 20e3, 50.0), _round(70e3, 15.0, 22e3, 52.0),
                          _round(80e3, 16.0, 24e3, 54.0)],
            "nginx2": [_round(100e3, 10.0)]},
        4: {"ws_server": [_round(200e3, 20.0, 64e3, 60.0)], "nginx2": [_round(400e3, 11.0)]},
    }}

    def rows(self, load):
        return [line.split(" | ") for line in scale.load_table(load, self.RUN).splitlines()[2:]]

    def test_http_rows(self):
        rows = self.rows("http")
        self.assertEqual([r[:2] for r in rows], [["| 1", "ws_server"], ["| 1", "nginx2"],
                                                 ["| 4", "ws_server"], ["| 4", "nginx2"]])
        # median and spread, ratio to its own 1-thread rate, to nginx2's, CPU ratio
        self.assertEqual(rows[0][2:7], ["70,000 (60,000–80,000)", "1.00", "0.70",
                                        "15.0 (14.0–16.0)", "1.00"])
        self.assertEqual(rows[2][2:7], ["200,000", "2.86", "0.50", "20.0", "1.33"])
        self.assertEqual(rows[3][4], "")  # a peer has no ratio to nginx2

    def test_ws_rows_against_linear_scaling(self):
        rows = self.rows("ws")
        self.assertEqual([r[1] for r in rows], ["ws_server", "ws_server"])
        self.assertEqual(rows[1][2:4], ["64,000", "0.73"])  # 64k / (4 × 22k)

    def test_no_rows_without_the_load(self):
        run = {"by_count": {1: {"nginx2": [_round(100e3, 10.0)]}}, "busy": 0}
        self.assertEqual(scale.load_table("ws", run), "")


class BusyTest(unittest.TestCase):
    def test_two_unless_given(self):
        args = types.SimpleNamespace(busy=15, busy_given=False)
        self.assertEqual(scale.busy_count("scale", args), 0)
        self.assertEqual(scale.busy_count("scale-busy", args), 2)
        args.busy, args.busy_given = 4, True
        self.assertEqual(scale.busy_count("scale-busy", args), 4)


if __name__ == "__main__":
    unittest.main()
