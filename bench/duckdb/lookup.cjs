// The scanner bench's reference: the per-file lookup in DuckDB over the same documents rows,
// generated into its own table untimed, then timed inside this process: in memory, and on a
// database file the rows were copied into (opened afresh, then warmed by one untimed run).
//   node lookup.cjs <rows> <rows per file> <looked-up file number> <iterations>
// Prints one line: "lookup_ms=<mean> limit_one_ms=<mean> file_lookup_ms=<mean>
// file_limit_one_ms=<mean>".
const duckdb = require('@duckdb/node-bindings');
const fs = require('fs');
const os = require('os');
const path = require('path');

function rowsOf(result) {
  let n = 0;
  const chunks = duckdb.result_chunk_count(result);
  for (let i = 0; i < chunks; ++i) n += duckdb.data_chunk_get_size(duckdb.result_get_chunk(result, i));
  return n;
}

function pathOf(file) {
  return `/home/user/Documents/projects/2024/report-${String(file).padStart(6, '0')}-final.pdf`;
}

async function main() {
  const [rows, rowsPerFile, file, iterations] = process.argv.slice(2).map(Number);
  const db = await duckdb.open();
  const conn = await duckdb.connect(db);
  // The same values as the bench's writer: vector d of row r is ((r*31 + d*7) % 1000) / 1000,
  // the text is "chunk r of the report: " padded to 750 letters 'a' + (position*13 + r) % 26.
  await duckdb.query(conn, `
    CREATE TABLE docs AS
    SELECT list_transform(range(768), d -> (((r * 31 + d * 7) % 1000) / 1000.0)::FLOAT)::FLOAT[768] AS vector,
           printf('/home/user/Documents/projects/2024/report-%06d-final.pdf', r // ${rowsPerFile}) AS file_path,
           ('chunk ' || r || ' of the report: ') ||
             array_to_string(list_transform(range(length('chunk ' || r || ' of the report: '), 750),
                                            p -> chr((97 + (p * 13 + r) % 26)::INTEGER)), '') AS text,
           (1700000000 + r)::UBIGINT AS modified_time
    FROM range(${rows}) t(r)`);
  const target = pathOf(file);
  const timed = async (conn, sql, expected) => {
    await duckdb.query(conn, sql);  // warm
    let total = 0;
    for (let i = 0; i < iterations; ++i) {
      const start = process.hrtime.bigint();
      const result = await duckdb.query(conn, sql);
      const n = rowsOf(result);
      total += Number(process.hrtime.bigint() - start) / 1e6;
      if (n !== expected) throw new Error(`expected ${expected} rows, got ${n}`);
    }
    return total / iterations;
  };
  const lookupSql = `SELECT * FROM docs WHERE file_path = '${target}'`;
  const limitSql = `SELECT * FROM docs WHERE file_path = '${target}' LIMIT 1`;
  const lookup = await timed(conn, lookupSql, rowsPerFile);
  const limitOne = await timed(conn, limitSql, 1);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lookup-duckdb-'));
  const dbFile = path.join(dir, 'docs.duckdb');
  try {
    await duckdb.query(conn, `ATTACH '${dbFile}' AS f`);
    await duckdb.query(conn, 'CREATE TABLE f.docs AS SELECT * FROM docs');
    await duckdb.query(conn, 'DETACH f');
    duckdb.disconnect_sync(conn);
    duckdb.close_sync(db);
    const fileDb = await duckdb.open(dbFile);
    const fileConn = await duckdb.connect(fileDb);
    const fileLookup = await timed(fileConn, lookupSql, rowsPerFile);
    const fileLimitOne = await timed(fileConn, limitSql, 1);
    duckdb.disconnect_sync(fileConn);
    duckdb.close_sync(fileDb);
    console.log(`lookup_ms=${lookup.toFixed(3)} limit_one_ms=${limitOne.toFixed(3)} ` +
                `file_lookup_ms=${fileLookup.toFixed(3)} file_limit_one_ms=${fileLimitOne.toFixed(3)}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
