"""Times connecting and a one-row query through pyodbc, as a user's first
statement costs: connect, execute, fetch the row, disconnect. Repeats and
prints one BENCH line with the fastest and the median run, of the whole and
of its two parts: the connect, and the first row (execute and fetch).

usage: /usr/bin/python3 connect_query.py LABEL CONNECTION_STRING SQL [REPEAT]
Exit status 0 measured, 3 skipped (the driver could not run the query)."""
import statistics
import sys
import time

import pyodbc


def main():
    label, conn_str, sql = sys.argv[1], sys.argv[2], sys.argv[3]
    repeat = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    totals, connects, firsts = [], [], []
    for _ in range(repeat):
        t0 = time.monotonic()
        try:
            conn = pyodbc.connect(conn_str, autocommit=True)
            t1 = time.monotonic()
            row = conn.cursor().execute(sql).fetchone()
            t2 = time.monotonic()
            conn.close()
        except pyodbc.Error as e:
            reason = " ".join(str(a) for a in e.args).replace("\n", " ")
            print("BENCH connect_query driver=%s skipped: %s" % (label, reason[:300]))
            return 3
        if row is None:
            print("BENCH connect_query driver=%s skipped: no row" % label)
            return 3
        totals.append(time.monotonic() - t0)
        connects.append(t1 - t0)
        firsts.append(t2 - t1)
    print("BENCH connect_query driver=%s runs=%d best_s=%.3f median_s=%.3f connect_best_s=%.3f "
          "connect_median_s=%.3f first_row_best_s=%.3f first_row_median_s=%.3f"
          % (label, repeat, min(totals), statistics.median(totals), min(connects), statistics.median(connects),
             min(firsts), statistics.median(firsts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
