#pragma once
// SQLite as the independent peer of the scalar index tests: python3's sqlite3 module loads
// the same rows and answers each WHERE clause with the sorted row ids it selects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vimra::index::testing {

// `tables`: {name: {"columns": "rowid integer primary key, ...", "rows": [[...], ...]}};
// every query is "select rowid from ... where ..." text that selects one integer per row.
// The answers, one sorted list per query.
inline std::vector<std::vector<int64_t>> sqlite_answers(const nlohmann::json& tables, const std::vector<std::string>& queries) {
  const std::string dir = ::testing::TempDir();
  const std::string stem = dir + "/scalar_sqlite_" + std::to_string(getpid()) + "_" +
                           std::to_string(reinterpret_cast<uintptr_t>(&tables));
  {
    std::ofstream(stem + ".json") << nlohmann::json{{"tables", tables}, {"queries", queries}}.dump();
    std::ofstream(stem + ".py") << "import json,sqlite3,sys\n"
                                   "spec=json.load(open(sys.argv[1]))\n"
                                   "db=sqlite3.connect(':memory:')\n"
                                   "for name,t in spec['tables'].items():\n"
                                   "    db.execute('create table %s(%s)' % (name, t['columns']))\n"
                                   "    if t['rows']:\n"
                                   "        marks=','.join('?'*len(t['rows'][0]))\n"
                                   "        db.executemany('insert into %s values (%s)' % (name, marks), t['rows'])\n"
                                   "out=[]\n"
                                   "for q in spec['queries']:\n"
                                   "    out.append(sorted(r[0] for r in db.execute(q)))\n"
                                   "json.dump(out, sys.stdout)\n";
  }
  FILE* p = popen(("python3 " + stem + ".py " + stem + ".json").c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out.substr(0, 2000);
  std::remove((stem + ".json").c_str());
  std::remove((stem + ".py").c_str());
  return nlohmann::json::parse(out).get<std::vector<std::vector<int64_t>>>();
}

}  // namespace vimra::index::testing
