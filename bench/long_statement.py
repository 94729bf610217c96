"""Times the rewrite and send of statements of about 100,000 characters through
pyodbc: an inline IN list of integers, an inline IN list of quoted texts, and a
short statement with one parameter of 100,000 characters. The catalog is the
demo's (scripts/demo/scenario.json: "Sales"."Orders"). A short query is run
first on each connection, so that the subject area is loaded before anything
is timed. Prints one line per shape:

    BENCH long_statement shape=ints chars=100002 rows=5 cpu_s=... s=... first_cpu_s=... first_s=...

cpu_s is this process's user+system time from the execute to the last row
(both rewrites, schema and rows, the requests, the answers' parse), the least
of REPEAT runs on one connection; s the wall time of that run. first_cpu_s and
first_s are the same span for the first long statement of a new process (the
median of three processes): what a user's first such statement costs, with
the driver's buffers not grown yet.

usage: /usr/bin/python3 long_statement.py CONNECTION_STRING [REPEAT] [CHARS]
       /usr/bin/python3 long_statement.py --first SHAPE CONNECTION_STRING CHARS
Exit status 0 measured, 3 skipped (the driver could not run a query)."""
import statistics
import subprocess
import sys
import time

import pyodbc

SELECT = ('SELECT "Orders"."Order Id" AS "Order Id", "Orders"."Customer" AS "Customer", '
          '"Orders"."Amount" AS "Amount" FROM "Sales"."Orders" WHERE ')
WARM_UP = SELECT + '"Orders"."Order Id" = 1001'


def in_list(column, item, chars):
    """The select with an IN list of item(1), item(2), ... of about chars characters."""
    head = SELECT + '"Orders".' + column + " IN ("
    parts, size, i = [], len(head) + 1, 1
    while size < chars:
        text = item(i)
        parts.append(text)
        size += len(text) + (2 if i > 1 else 0)
        i += 1
    return head + ", ".join(parts) + ")", ()


def shapes(chars):
    value = "".join(chr(ord("a") + i % 26) for i in range(chars))
    return {
        "ints": in_list('"Order Id"', lambda i: str(1000 + i), chars),
        "texts": in_list('"Customer"', lambda i: "'Customer %06d'" % i, chars),
        "param": (SELECT + '"Orders"."Customer" = ?', (value,)),
    }


def reason_of(e):
    return " ".join(str(a) for a in e.args).replace("\n", " ")[:300]


def timed(cur, sql, params):
    c0, t0 = time.process_time(), time.monotonic()
    rows = cur.execute(sql, *params).fetchall()
    return time.process_time() - c0, time.monotonic() - t0, len(rows)


def first(shape, conn_str, chars):
    """One process's first long statement: prints "cpu wall"."""
    sql, params = shapes(chars)[shape]
    conn = pyodbc.connect(conn_str, autocommit=True)
    cur = conn.cursor()
    cur.execute(WARM_UP).fetchall()
    cpu, wall, _ = timed(cur, sql, params)
    conn.close()
    print("%.6f %.6f" % (cpu, wall))
    return 0


def first_in_new_processes(shape, conn_str, chars, runs=3):
    cpus, walls = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, __file__, "--first", shape, conn_str, str(chars)],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            return None
        cpu, wall = out.stdout.split()
        cpus.append(float(cpu))
        walls.append(float(wall))
    return statistics.median(cpus), statistics.median(walls)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--first":
        return first(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    conn_str = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    chars = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    try:
        conn = pyodbc.connect(conn_str, autocommit=True)
        cur = conn.cursor()
        cur.execute(WARM_UP).fetchall()
    except pyodbc.Error as e:
        print("BENCH long_statement skipped: %s" % reason_of(e))
        return 3
    status = 0
    for name, (sql, params) in shapes(chars).items():
        size = len(sql) + sum(len(p) for p in params)
        best = None
        try:
            for _ in range(repeat):
                run = timed(cur, sql, params)
                if best is None or run[0] < best[0]:
                    best = run
        except pyodbc.Error as e:
            print("BENCH long_statement shape=%s chars=%d skipped: %s" % (name, size, reason_of(e)))
            status = 3
            continue
        once = first_in_new_processes(name, conn_str, chars)
        tail = " first_cpu_s=%.3f first_s=%.3f" % once if once else ""
        print("BENCH long_statement shape=%s chars=%d rows=%d cpu_s=%.3f s=%.3f%s"
              % (name, size, best[2], best[0], best[1], tail))
        sys.stdout.flush()
    conn.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
