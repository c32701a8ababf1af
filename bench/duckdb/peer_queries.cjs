// The peer queries bench's DuckDB reference: the bench's id, name and score columns generated
// into a database file (untimed), the file opened afresh and each query warmed by one untimed
// run, then timed inside this process:
//   count:  SELECT count(*) FROM items WHERE score < <half>
//   range:  SELECT id, name, score FROM items WHERE score >= <lo> AND score < <hi>
//   node peer_queries.cjs <rows> <half> <lo> <hi> <iterations>
// Prints one line: "count_ms=<median> count=<n> range_ms=<median> range_rows=<n>".
// The vector column is left out: DuckDB stores columns apart, and neither query reads it.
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

function countOf(result) {
  const chunk = duckdb.result_get_chunk(result, 0);
  const vector = duckdb.data_chunk_get_vector(chunk, 0);
  const data = duckdb.vector_get_data(vector, 8);
  return Number(new BigInt64Array(data.buffer, data.byteOffset, 1)[0]);
}

function median(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const [rowsText, half, lo, hi, iterationsText] = process.argv.slice(2);
  const rows = Number(rowsText);
  const iterations = Number(iterationsText);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'peer-queries-duckdb-'));
  const dbFile = path.join(dir, 'items.duckdb');
  try {
    {
      const db = await duckdb.open(dbFile);
      const conn = await duckdb.connect(db);
      // The same values as the bench's writer: score of row r is ((r * 2654435761) % 1000003) /
      // 1000003 rounded to a float, name is 'n' followed by r % 5000.
      await duckdb.query(conn, `
        CREATE TABLE items AS
        SELECT r::BIGINT AS id, 'n' || (r % 5000) AS name,
               (((r * 2654435761) % 1000003)::DOUBLE / 1000003.0)::FLOAT AS score
        FROM range(${rows}) t(r)`);
      duckdb.disconnect_sync(conn);
      duckdb.close_sync(db);
    }
    const db = await duckdb.open(dbFile);
    const conn = await duckdb.connect(db);
    const timed = async (sql, read) => {
      let value = read(await duckdb.query(conn, sql));  // warm
      const times = [];
      for (let i = 0; i < iterations; ++i) {
        const start = process.hrtime.bigint();
        const result = await duckdb.query(conn, sql);
        value = read(result);
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      return [median(times), value];
    };
    const [countMs, count] = await timed(`SELECT count(*) FROM items WHERE score < ${half}`, countOf);
    const [rangeMs, rangeRows] =
      await timed(`SELECT id, name, score FROM items WHERE score >= ${lo} AND score < ${hi}`, rowsOf);
    duckdb.disconnect_sync(conn);
    duckdb.close_sync(db);
    console.log(`count_ms=${countMs.toFixed(3)} count=${count} range_ms=${rangeMs.toFixed(3)} range_rows=${rangeRows}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
