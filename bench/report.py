"""Reads the BENCH lines of a bench/run and prints the side-by-side table.

usage: python3 bench/report.py RESULTS_FILE"""
import re
import sys


def parse(path):
    out = []
    for line in open(path):
        if not line.startswith("BENCH "):
            continue
        head, _, skipped = line.strip().partition(" skipped: ")
        words = head.split()
        rec = {"name": words[1]}
        for w in words[2:]:
            k, eq, v = w.partition("=")
            if eq:
                rec[k] = v
            else:
                rec[k.lower()] = True  # flags such as MISMATCH, REFUSED
        if skipped:
            rec["skipped"] = skipped
        out.append(rec)
    return out


def find(recs, name, **keys):
    for r in recs:
        if r["name"] == name and all(r.get(k) == str(v) for k, v in keys.items()):
            return r
    return None


def num(r, key):
    try:
        return float(r[key]) if r and key in r else None
    except ValueError:
        return None


def fmt(v, digits=0):
    if v is None:
        return "-"
    return f"{v:,.{digits}f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def main():
    recs = parse(sys.argv[1])
    m = find(recs, "machine")
    if m:
        print(f"Benchmarks {m.get('date', '')}  nproc={m.get('nproc', '?')}  page_rows={m.get('page_rows', '?')}")
    sizes = [int(s) for s in m.get("sizes", "").split(",") if s] if m else []

    print("\nFetch: rows/s (CPU s, peak RSS MB)  quorvane vs sqlite peer; ratio = quorvane/peer rows/s")
    print(f"{'mode':<9}{'n':>9}  {'quorvane':<34}{'sqlite peer':<34}{'ratio':>6}")
    skips = {}
    for mode in ("getdata", "bindcol", "pyodbc"):
        for n in sizes:
            cells = []
            rates = []
            for drv in ("quorvane", "sqlite"):
                r = find(recs, "fetch_" + mode, driver=drv, n=n)
                if r is None:
                    cells.append("-")
                    rates.append(None)
                elif "skipped" in r:
                    skips.setdefault(drv, r["skipped"])
                    cells.append("skipped")
                    rates.append(None)
                else:
                    flag = " MISMATCH" if r.get("mismatch") else ""
                    cells.append(f"{fmt(num(r, 'rows_per_s'))} ({fmt(num(r, 'cpu_s'), 2)}s, "
                                 f"{fmt(num(r, 'rss_mb'), 0)}MB){flag}")
                    rates.append(num(r, "rows_per_s"))
            print(f"{mode:<9}{n:>9}  {cells[0]:<34}{cells[1]:<34}{ratio(rates[0], rates[1]):>6}")
    for drv, why in skips.items():
        print(f"  {drv} skipped: {why}")

    print("\nTime to the first row (connect + execute + first fetch), seconds, getdata;"
          " in brackets from the execute on")
    print(f"{'n':>9}  {'quorvane':>16}{'sqlite peer':>19}")

    def first(rec):
        total, connect = num(rec, 'first_row_s'), num(rec, 'connect_s')
        if total is None:
            return "-"
        after = fmt(total - connect, 3) if connect is not None else "-"
        return f"{fmt(total, 3)} ({after})"

    for n in sizes:
        q = find(recs, "fetch_getdata", driver="quorvane", n=n)
        s = find(recs, "fetch_getdata", driver="sqlite", n=n)
        print(f"{n:>9}  {first(q):>16}{first(s):>19}")

    print("\nConnect and a one-row query (pyodbc), seconds, best (median): connect, first row, both")
    for drv in ("quorvane", "sqlite"):
        r = find(recs, "connect_query", driver=drv)
        if r is None:
            continue
        if "skipped" in r:
            print(f"  {drv:<10}skipped: {r['skipped']}")
            continue

        def pair(key):
            return f"{fmt(num(r, key + '_best_s'), 3)} ({fmt(num(r, key + '_median_s'), 3)})"

        print(f"  {drv:<10}connect {pair('connect'):<16}first row {pair('first_row'):<16}"
              f"both {fmt(num(r, 'best_s'), 3)} ({fmt(num(r, 'median_s'), 3)})")

    if sizes:
        n = sizes[-1]
        one = find(recs, "fetch_getdata", driver="quorvane_arena1", n=n)
        if one and "skipped" not in one:
            by_n = ", ".join(f"{fmt(num(find(recs, 'fetch_getdata', driver='quorvane', n=k), 'rss_mb'))} MB at {k}"
                             for k in sizes)
            print(f"\nMemory, quorvane getdata peak RSS: {by_n}; at {n} with one malloc arena "
                  f"(MALLOC_ARENA_MAX=1): {fmt(num(one, 'rss_mb'))} MB")

    d = find(recs, "fetch_getdata", driver="quorvane", n=100000)
    l3 = find(recs, "fetch_getdata", driver="quorvane_log3", n=100000)
    if d and l3 and num(d, "cpu_s") and num(l3, "cpu_s"):
        print(f"\nLog cost, getdata at 100000 rows: client CPU {fmt(num(d, 'cpu_s'), 2)} s at the default level, "
              f"{fmt(num(l3, 'cpu_s'), 2)} s with LogLevel=3 "
              f"({100 * (num(d, 'cpu_s') - num(l3, 'cpu_s')) / num(d, 'cpu_s'):.1f} % of the default's)")

    print("\nFloor (no driver): rows/s of parse alone, loopback alone, both; driver getdata as share of the floor")
    print(f"{'n':>9}  {'pages MB':>9}{'parse':>12}{'loopback':>12}{'both':>12}{'quorvane/floor':>16}{'sqlite/floor':>14}")
    for n in sizes:
        pages = find(recs, "floor_pages", n=n)
        parse_ = find(recs, "floor_parse", n=n)
        loop = find(recs, "floor_loopback", n=n)
        total = find(recs, "floor_total", n=n)
        q = find(recs, "fetch_getdata", driver="quorvane", n=n)
        s = find(recs, "fetch_getdata", driver="sqlite", n=n)
        t = num(total, "rows_per_s")
        print(f"{n:>9}  {fmt(num(pages, 'mb'), 1):>9}{fmt(num(parse_, 'rows_per_s')):>12}"
              f"{fmt(num(loop, 'rows_per_s')):>12}{fmt(t):>12}{ratio(num(q, 'rows_per_s'), t):>16}"
              f"{ratio(num(s, 'rows_per_s'), t):>14}")

    print("\nFloor with the driver's rows reader (rapidxml envelope + rows reader into the row store), rows/s")
    print(f"{'n':>9}  {'reader':>12}{'+loopback':>12}{'quorvane/floor':>16}")
    for n in sizes:
        rd = find(recs, "floor_reader", n=n)
        rt = find(recs, "floor_reader_total", n=n)
        q = find(recs, "fetch_getdata", driver="quorvane", n=n)
        t = num(rt, "rows_per_s")
        print(f"{n:>9}  {fmt(num(rd, 'rows_per_s')):>12}{fmt(t):>12}{ratio(num(q, 'rows_per_s'), t):>16}")

    longs = [r for r in recs if r["name"] == "long_statement"]
    if longs:
        print("\nStatements of about 100,000 characters through pyodbc (demo catalog): client CPU s (wall s) "
              "from execute to the last row")
        print(f"{'shape':<8}{'chars':>9}  {'steady':<18}{'first in a process':<18}")
        for r in longs:
            if "shape" not in r:
                print(f"  skipped: {r.get('skipped', '?')}")
            elif "skipped" in r:
                print(f"{r['shape']:<8}{r.get('chars', '-'):>9}  skipped: {r['skipped']}")
            else:
                steady = f"{fmt(num(r, 'cpu_s'), 3)} ({fmt(num(r, 's'), 3)})"
                once = f"{fmt(num(r, 'first_cpu_s'), 3)} ({fmt(num(r, 'first_s'), 3)})"
                print(f"{r['shape']:<8}{r.get('chars', '-'):>9}  {steady:<18}{once:<18}")

    print("\nRewrite: microseconds per query (peak RSS MB of the pipeline's process)")
    print(f"{'size':<8}{'bytes':>9}  {'regex':<24}{'parser':<24}")
    for size in ("short", "medium", "20k", "200k"):
        cells = []
        nbytes = "-"
        for p in ("regex", "parser"):
            r = find(recs, "rewrite_" + p, size=size)
            if r is None:
                cells.append("-")
                continue
            nbytes = r.get("bytes", nbytes)
            if "skipped" in r:
                cells.append("skipped")
                skips.setdefault("rewrite_" + p, r["skipped"])
            else:
                refused = " REFUSED" if r.get("refused") else ""
                cells.append(f"{fmt(num(r, 'us_per_query'), 1)} ({fmt(num(r, 'rss_mb'), 0)}MB){refused}")
        print(f"{size:<8}{nbytes:>9}  {cells[0]:<24}{cells[1]:<24}")
    for p in ("rewrite_regex", "rewrite_parser"):
        if p in skips:
            print(f"  {p} skipped: {skips[p]}")
    total = find(recs, "total")
    if total:
        print(f"\nTotal run time: {total.get('s', '?')} s")


if __name__ == "__main__":
    main()
