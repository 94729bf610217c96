"""Reads a whole result set with pyodbc's fetchall() and prints one BENCH line.

usage: /usr/bin/python3 fetch_pyodbc.py LABEL CONNECTION_STRING SQL EXPECTED_ROWS
Exit status 0 measured, 3 skipped (the driver could not run the query)."""
import resource
import sys
import time

import pyodbc


def rss_now_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / (1024.0 * 1024.0)


def cpu_now():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def main():
    label, conn_str, sql, expected = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    step = "connect"
    try:
        t0 = time.monotonic()
        conn = pyodbc.connect(conn_str, autocommit=True)
        connect_s = time.monotonic() - t0
        cur = conn.cursor()
        base = rss_now_mb()
        cpu0 = cpu_now()
        t0 = time.monotonic()
        step = "execute"
        cur.execute(sql)
        step = "fetchall"
        rows = cur.fetchall()
        secs = time.monotonic() - t0
        cpu = cpu_now() - cpu0
    except pyodbc.Error as e:
        reason = " ".join(str(a) for a in e.args).replace("\n", " ")
        print(f"BENCH fetch_pyodbc driver={label} n={expected} skipped: {step} failed: {reason}", flush=True)
        return 3
    n = len(rows)
    # Checksum over the first integer column (a driver may put a pseudo-column first).
    id_col = next((i for i, d in enumerate(cur.description) if d[1] is int), None)
    id_sum = sum(r[id_col] or 0 for r in rows) if id_col is not None else 0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    mismatch = "" if n == expected else " MISMATCH"
    print(f"BENCH fetch_pyodbc driver={label} n={expected} rows={n} s={secs:.3f} "
          f"rows_per_s={n / secs if secs > 0 else 0:.0f} cpu_s={cpu:.3f} rss_mb={peak:.1f} base_mb={base:.1f} "
          f"connect_s={connect_s:.3f} id_sum={id_sum}{mismatch}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
