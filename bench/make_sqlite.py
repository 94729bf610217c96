"""Writes the benchmark table Rows_<n> into a SQLite file with the values the fake
BI server generates for the same row numbers (see tests/fakes/FakeBiSoap.cpp,
generated cells), so that both drivers hand out the same rows.

usage: /usr/bin/python3 make_sqlite.py FILE N [N ...]   (existing complete tables are kept)"""
import sqlite3
import sys

COLUMNS = [("Id", "INTEGER"), ("Name", "VARCHAR(64)"), ("Price", "DOUBLE"), ("OrderDate", "DATE"),
           ("Qty", "INTEGER"), ("Category", "VARCHAR(64)"), ("CreatedAt", "TIMESTAMP"), ("Amount", "DOUBLE"),
           ("Code", "VARCHAR(64)"), ("Region", "VARCHAR(64)")]


def row(r):
    day = r % 28 + 1
    month = (r // 28) % 12 + 1
    year = 2000 + (r // 336) % 100
    date = "%04d-%02d-%02d" % (year, month, day)
    n = r + 1
    return (n, "Name_%d" % n, n + 0.5, date, n, "Category_%d" % n, date + " 12:34:56", n + 0.5,
            "Code_%d" % n, "Region_%d" % n)


def main():
    path = sys.argv[1]
    db = sqlite3.connect(path)
    for arg in sys.argv[2:]:
        n = int(arg)
        table = "Rows_%d" % n
        have = db.execute("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone()[0]
        if have and db.execute('SELECT count(*) FROM "%s"' % table).fetchone()[0] == n:
            continue
        db.execute('DROP TABLE IF EXISTS "%s"' % table)
        db.execute('CREATE TABLE "%s" (%s)' % (table, ", ".join('"%s" %s' % c for c in COLUMNS)))
        chunk = 50000
        for first in range(0, n, chunk):
            db.executemany('INSERT INTO "%s" VALUES (?,?,?,?,?,?,?,?,?,?)' % table,
                           (row(r) for r in range(first, min(first + chunk, n))))
        db.commit()
    db.close()


if __name__ == "__main__":
    main()
