// The JavaScript Arrow implementation as an independent peer of our IPC reader and writer.
//
//   node arrow_peer.mjs write <dir>   writes peer.arrow (file), peer.arrows (stream) and
//                                     peer.json (their contents in the dump form below)
//   node arrow_peer.mjs read <path>   prints the dump of an IPC file or stream
//   node arrow_peer.mjs write-deletions <path> <n,n,...>
//                                     writes a deletion file: an IPC file of one
//                                     non-nullable UInt32 column "row_id"
//
// The dump is JSON: {"<column>": [values...]} for every batch in order, values as
// null, true/false, integers as decimal strings, floats as numbers, strings, binary as
// hex, lists as arrays and structs as objects.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Bool, CompressionType, Dictionary, Field, FixedSizeList, Float16, Float32, Float64, Int16, Int32, Int64, Int8,
  LargeUtf8, List, Schema, Struct, Table, Binary, Uint16, Uint32, Uint64, Uint8, Utf8, compressionRegistry, makeTable, tableFromIPC,
  tableToIPC, vectorFromArray,
} from 'apache-arrow';
import { decompress } from 'fzstd';

// fzstd hands back a view at an odd offset; the reader needs 8-aligned buffers.
compressionRegistry.set(CompressionType.ZSTD, { decode: (data) => new Uint8Array(decompress(data)) });

// Arrow JS type ids: Int 2, Float 3, Binary 4, Utf8 5, Bool 6, List 12, Struct 13,
// FixedSizeList 16, LargeBinary 19, LargeUtf8 20, Dictionary -1.
function dumpValue(v, type) {
  if (v === null || v === undefined) return null;
  switch (type.typeId) {
    case 2: return v.toString();
    case 3: return Number(v);
    case 4:
    case 19: return Buffer.from(v).toString('hex');
    case 5:
    case 20:
    case 6: return v;
    case 12:
    case 16: {
      const child = type.children[0].type;
      return Array.from({ length: v.length }, (_, i) => dumpValue(v.get(i), child));
    }
    case 13: {
      const out = {};
      for (const f of type.children) out[f.name] = dumpValue(v[f.name], f.type);
      return out;
    }
    case -1: return dumpValue(v, type.dictionary);
    default: throw new Error(`no dump for type ${type}`);
  }
}

function dumpTable(table) {
  return table.batches.map((batch) => {
    const cols = {};
    for (const f of table.schema.fields) {
      const vec = batch.getChild(f.name);
      cols[f.name] = Array.from({ length: vec.length }, (_, i) => dumpValue(vec.get(i), f.type));
    }
    return cols;
  });
}

function sampleTable() {
  const n = 7;
  const pick = (xs) => Array.from({ length: n }, (_, i) => xs[i % xs.length]);
  const item = (t) => new Field('item', t, true);
  const cols = {
    i8: vectorFromArray(pick([1, null, -128, 127]), new Int8()),
    i16: vectorFromArray(pick([300, -300, null]), new Int16()),
    i32: vectorFromArray(pick([null, 2147483647, -5]), new Int32()),
    i64: vectorFromArray(pick([9007199254740993n, null, -1n]), new Int64()),
    u8: vectorFromArray(pick([255, 0, null]), new Uint8()),
    u16: vectorFromArray(pick([65535, null]), new Uint16()),
    u32: vectorFromArray(pick([4294967295, 1, null]), new Uint32()),
    u64: vectorFromArray(pick([18446744073709551615n, null, 3n]), new Uint64()),
    f16: vectorFromArray(pick([1.5, null, -2]), new Float16()),
    f32: vectorFromArray(pick([0.1, -3.25, null]), new Float32()),
    f64: vectorFromArray(pick([1e300, null, -0.5]), new Float64()),
    flag: vectorFromArray(pick([true, false, null]), new Bool()),
    text: vectorFromArray(pick(['héllo', '', null, 'x']), new Utf8()),
    large_text: vectorFromArray(pick([null, 'large', 'ü']), new LargeUtf8()),
    bytes: vectorFromArray(pick([new Uint8Array([0, 255]), null, new Uint8Array([])]), new Binary()),
    list: vectorFromArray(pick([[1, null, 3], null, []]), new List(item(new Int32()))),
    vector: vectorFromArray(pick([[0.5, -1], null, [2, null]]), new FixedSizeList(2, item(new Float32()))),
    record: vectorFromArray(
      pick([{ a: 1, s: 'one' }, null, { a: null, s: 'three' }]),
      new Struct([new Field('a', new Int32(), true), new Field('s', new Utf8(), true)]),
    ),
    dict: vectorFromArray(pick(['red', 'green', null, 'red']), new Dictionary(new Utf8(), new Int32())),
  };
  return makeTable(cols);
}

const [, , cmd, arg, extra] = process.argv;
if (cmd === 'write') {
  const table = sampleTable();
  writeFileSync(join(arg, 'peer.arrow'), tableToIPC(table, 'file'));
  writeFileSync(join(arg, 'peer.arrows'), tableToIPC(table, 'stream'));
  writeFileSync(join(arg, 'peer.json'), JSON.stringify(dumpTable(table)));
} else if (cmd === 'read') {
  const table = tableFromIPC(readFileSync(arg));
  process.stdout.write(JSON.stringify(dumpTable(table)));
} else if (cmd === 'write-deletions') {
  const values = extra ? extra.split(',').map(Number) : [];
  const field = new Field('row_id', new Uint32(), false);
  const column = vectorFromArray(values, new Uint32());
  const table = new Table(new Schema([field]), { row_id: column });
  writeFileSync(arg, tableToIPC(table, 'file'));
} else {
  console.error('usage: arrow_peer.mjs write <dir> | read <path> | write-deletions <path> <n,n,...>');
  process.exit(2);
}
