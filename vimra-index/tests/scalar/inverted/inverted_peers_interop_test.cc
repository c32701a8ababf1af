// The analyzer, the fuzzy expansion and the BM25 search against independent peers, run as
// real processes: python3-snowballstemmer (Snowball 2.2.0, as libstemmer), SQLite's FTS5
// tokenizer and search through python3's sqlite3, and python3-levenshtein.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/ranges.h>

#include "inverted_test_support.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-index/scalar/inverted/stop_words.h"

namespace vimra::index {
namespace {

using namespace testing;

// Runs `script` with /usr/bin/python3 on the lines of `input`; its output lines.
std::vector<std::string> python(const std::string& script, const std::vector<std::string>& input) {
  // The directory object has to stay in scope until the process has ended, since the script and
  // its input lie in it.
  objstore::testing::TempDir dir;
  const std::string in = dir.path() + "/in.txt", code = dir.path() + "/peer.py";
  {
    // The inner scope closes both files before the process starts; otherwise text still in the
    // stream buffers would be missing from what python reads.
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : input) f << l << '\n';
    std::ofstream c(code);
    c << script;
  }
  const std::string cmd = "/usr/bin/python3 " + code + " " + in;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // All output is read before pclose waits for the exit, so a script with much to print can't
  // block on a full pipe. An uncaught python exception, such as a missing module, gives a nonzero
  // status and fails here.
  EXPECT_EQ(pclose(p), 0) << out;
  std::vector<std::string> lines;
  std::istringstream s(out);
  // Empty lines are kept: callers match line i of the output to entry i of their input.
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

TEST(InvertedPeers, StemsEqualSnowballInEveryLanguage) {
  // Real words: English documentation, the stop lists, and a few words of each language
  // without one, each also with common endings.
  std::map<Language, std::vector<std::string>> words;
  std::set<std::string> english;
  // Only lower-casing stays on, so the corpus gives whole words and the stemmer under test gets
  // them unstemmed.
  auto t = build_tokenizer([] {
    InvertedIndexParams p;
    p.stem = p.remove_stop_words = p.ascii_folding = false;
    return p;
  }()).value();
  for (const auto& doc : doc_corpus(300)) {
    for (auto& w : tokenize_text(doc, t)) english.insert(w);
  }
  // assign replaces the list, so it has to come before the loop that adds the English stop words.
  words[Language::English].assign(english.begin(), english.end());
  // The cast relies on the languages being numbered from 0 without gaps.
  for (int l = 0; l < kNumLanguages; ++l) {
    const auto language = static_cast<Language>(l);
    if (const auto* stops = stop_words(language)) {
      for (std::string_view w : *stops) {
        words[language].emplace_back(w);
        // Each stop word goes in ten forms, bare and with nine endings. The results need not be
        // real words, as both stemmers get the same input.
        for (const char* end : {"s", "en", "er", "ing", "ed", "ar", "ene", "ista", "ment"}) words[language].push_back(std::string(w) + end);
      }
    }
  }
  words[Language::Greek] = {"παιδιά", "γυναίκες", "ανθρώπων", "καλύτερος", "τραγούδια", "σπίτια"};
  words[Language::Turkish] = {"kitaplar", "evlerden", "gözlükçü", "çocukların", "arabalarımız", "güzellik"};
  words[Language::Romanian] = {"copiilor", "frumoasele", "cărțile", "oamenilor", "învățătorul", "bisericii"};
  words[Language::Arabic] = {"المكتبات", "يكتبون", "كتاب", "المدرسة", "والطلاب", "بالقلم"};
  words[Language::Tamil] = {"பள்ளிகள்", "மரங்கள்", "வீடுகளில்", "புத்தகங்களை", "மாணவர்கள்", "நகரத்தில்"};
  std::vector<std::string> input;
  std::vector<std::string> ours;
  for (const auto& [language, list] : words) {
    InvertedIndexParams p;
    // "raw" keeps the text as one token and the other steps are off, so that token is the bare
    // result of the stemmer. Without a length limit no word is dropped for its size, and at(0)
    // finds its token.
    p.base_tokenizer = "raw";
    p.language = language;
    p.max_token_length = std::nullopt;
    p.lower_case = p.remove_stop_words = p.ascii_folding = false;
    auto stemmer = build_tokenizer(p).value();
    std::string name(to_string(language));
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    for (const auto& w : list) {
      input.push_back(name + "\t" + w);
      ours.push_back(stemmer.tokens(w).at(0).text);
    }
  }
  auto peer = python(R"py(
import sys, snowballstemmer
stemmers = {}
for line in open(sys.argv[1], encoding='utf-8'):
    lang, word = line.rstrip('\n').split('\t', 1)
    s = stemmers.setdefault(lang, snowballstemmer.stemmer(lang))
    print(s.stemWord(word))
)py",
                     input);
  ASSERT_EQ(peer.size(), ours.size());
  size_t differ = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (peer[i] != ours[i]) {
      // ADD_FAILURE doesn't end the test, so one run lists every differing word.
      ++differ;
      ADD_FAILURE() << input[i] << ": ours " << ours[i] << ", Snowball " << peer[i];
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(ours.size(), 3000u);
}

TEST(InvertedPeers, SimpleTokensEqualTheVocabularyOfFts5) {
  const auto docs = doc_corpus(2000);
  std::vector<std::string> lines;
  for (const auto& d : docs) {
    std::string one = d;
    // The peer reads one document per line, so a line break inside one would split it.
    for (char& c : one) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    lines.push_back(one);
  }
  // The peer prints its vocabulary, then every character of the text with whether FTS5
  // takes it as a token character (categories L*, N*, Co) and its own lower case.
  auto peer = python(R"py(
import sys, sqlite3, unicodedata
c = sqlite3.connect(':memory:')
c.execute("create virtual table t using fts5(x, tokenize='unicode61 remove_diacritics 0')")
c.execute("create virtual table v using fts5vocab(t, 'row')")
c.execute("create virtual table one using fts5(x, tokenize='unicode61 remove_diacritics 0')")
c.execute("create virtual table onev using fts5vocab(one, 'instance')")
chars = set()
for line in open(sys.argv[1], encoding='utf-8'):
    line = line.rstrip('\n')
    c.execute('insert into t values (?)', (line,))
    chars.update(line)
for (term,) in c.execute('select term from v'):
    print('T\t' + term)
for ch in chars:
    c.execute('insert into one(rowid, x) values (?, ?)', (ord(ch), ch))
lower = dict(c.execute('select doc, term from onev'))
for ch in sorted(chars):
    cat = unicodedata.category(ch)
    print('C\t%d\t%d\t%s' % (ord(ch), 1 if cat[0] in 'LN' or cat == 'Co' else 0, lower.get(ord(ch), '')))
)py",
                     lines);
  InvertedIndexParams p;
  p.max_token_length = std::nullopt;
  p.stem = p.remove_stop_words = p.ascii_folding = false;
  auto t = build_tokenizer(p).value();
  std::set<std::string> fts5;
  // Characters the two Unicode tables treat differently (FTS5's are of Unicode 6.1, ICU's
  // of Unicode 15): of another class, or lower-cased otherwise.
  std::set<char32_t> listed;
  for (const auto& l : peer) {
    if (l.starts_with("T\t")) {
      fts5.insert(l.substr(2));
    } else if (l.starts_with("C\t")) {
      // For a line with 65, 1 and "a" after the C, the tabs stand at 4 and 6, which gives code
      // point 65, a token character, and the lower case "a".
      const auto tab = l.find('\t', 2), tab2 = l.find('\t', tab + 1);
      const char32_t cp = static_cast<char32_t>(std::stoul(l.substr(2, tab - 2)));
      const bool token_char = l.substr(tab + 1, tab2 - tab - 1) == "1";
      const std::string fts5_lower = l.substr(tab2 + 1);
      std::string ch;
      utf8::append(ch, cp);
      auto mine = tokenize_text(ch, t);
      // Empty when the character alone gives no token or several; the peer likewise prints an
      // empty field for a character FTS5 holds no term for.
      const std::string our_lower = mine.size() == 1 ? mine[0] : "";
      if (token_char != is_alphanumeric(cp) || (token_char && fts5_lower != our_lower)) listed.insert(cp);
      // Capital sigma lower-cases by its context (final sigma) in full case mapping.
      if (cp == U'\u03a3') listed.insert(cp);
    }
  }
  std::set<std::string> ours;
  for (const auto& l : lines) {
    for (auto& w : tokenize_text(l, t)) ours.insert(w);
  }
  // A term may differ only when it holds a listed character (the sigma in either case).
  auto explained = [&](const std::string& term) {
    // Walks by code point. Terms are lower-cased already, so a capital sigma has to be looked for
    // in its small forms: the ordinary one counts if the capital occurs in the text, the final one
    // always.
    for (size_t i = 0; i < term.size();) {
      auto step = utf8::decode(term, i);
      i += step.len;
      if (listed.contains(step.cp) || (step.cp == U'\u03c3' && listed.contains(U'\u03a3')) || step.cp == U'\u03c2')
        return true;
    }
    return false;
  };
  size_t unexplained = 0, non_ascii = 0;
  for (const auto& w : ours) {
    non_ascii += std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!fts5.contains(w) && !explained(w)) {
      ++unexplained;
      ADD_FAILURE() << "only ours: " << w;
    }
  }
  // A term FTS5 cut where a listed character of ours continued the token.
  auto piece_of_explained = [&](const std::string& w) {
    // If x stands for a listed character, our "abxcd" can be FTS5's "ab" and "cd"; either is
    // excused as part of an explained term.
    return std::any_of(ours.begin(), ours.end(),
                       [&](const std::string& o) { return o.find(w) != std::string::npos && explained(o); });
  };
  for (const auto& w : fts5) {
    if (!ours.contains(w) && !explained(w) && !piece_of_explained(w)) {
      ++unexplained;
      ADD_FAILURE() << "only FTS5: " << w;
    }
  }
  EXPECT_EQ(unexplained, 0u);
  EXPECT_GT(ours.size(), 5000u);
  EXPECT_GT(non_ascii, 10u);
  std::string shown;
  for (char32_t c : listed) utf8::append(shown, c);
  // The excused characters go into the test report, where a growing list can be seen.
  RecordProperty("listed_characters", shown);
}

// BM25 search against SQLite FTS5 over the same chunks, both cutting tokens the same way
// (unicode61 with diacritics removed; our stemming, stop words and length limit off). The
// idf forms differ by a per-term constant, so single terms rank the same rows but for
// near-ties at the cut; phrases find the same rows; two-term Or queries mostly agree.
TEST(InvertedPeers, SearchesAgreeWithFts5) {
  std::vector<std::string> docs = doc_corpus(3000);
  for (auto& d : docs) {
    for (char& c : d) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
  }
  // ASCII folding keeps its default of on, the counterpart of the peer's remove_diacritics 2.
  // Phrase queries need the positions.
  InvertedIndexParams p;
  p.max_token_length = std::nullopt;
  p.stem = p.remove_stop_words = false;
  p.with_position = true;
  auto tokenizer = build_tokenizer(p).value();
  // Plain ASCII words of moderate frequency, and bigrams as they stand in the chunks.
  std::map<std::string, size_t> df;
  std::vector<std::vector<std::string>> tokens_of;
  for (const auto& d : docs) {
    tokens_of.push_back(tokenize_text(d, tokenizer));
    std::set<std::string> seen(tokens_of.back().begin(), tokens_of.back().end());
    for (const auto& t : seen) ++df[t];
  }
  auto plain = [](const std::string& t) {
    return t.size() >= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  std::vector<std::string> words;
  for (const auto& [t, n] : df) {
    // The upper bound of a quarter keeps FTS5's idf, ln((N - n + 0.5) / (n + 0.5)), positive: for
    // N = 3000 and n = 750 it is about ln 3. From half the documents on it would be zero or less.
    if (plain(t) && n >= 3 && n <= docs.size() / 4) words.push_back(t);
  }
  ASSERT_GT(words.size(), 500u);
  // The fixed seed and the plain modulo make every run draw the same queries from the same corpus.
  std::mt19937 rng(44);
  struct Query {
    char kind;  // S single, O two-term Or, P phrase
    std::vector<std::string> tokens;
  };
  std::vector<Query> queries;
  for (int i = 0; i < 60; ++i) queries.push_back({'S', {words[rng() % words.size()]}});
  for (int i = 0; i < 200; ++i) queries.push_back({'O', {words[rng() % words.size()], words[rng() % words.size()]}});
  // 60 single and 200 Or queries are there already, so this adds 50 phrases. A draw that isn't two
  // plain neighbours is tried again.
  while (queries.size() < 310) {
    const auto& t = tokens_of[rng() % tokens_of.size()];
    // With one token the modulus below would be zero, and with none the subtraction would wrap
    // around.
    if (t.size() < 2) continue;
    const size_t at = rng() % (t.size() - 1);
    if (plain(t[at]) && plain(t[at + 1])) queries.push_back({'P', {t[at], t[at + 1]}});
  }
  std::vector<std::string> input;
  // Row ids start at 1, as do the ids given to our index below.
  for (size_t i = 0; i < docs.size(); ++i) input.push_back("D\t" + std::to_string(i + 1) + "\t" + docs[i]);
  for (const auto& q : queries) {
    std::string expr = q.kind == 'P' ? "\"" + q.tokens[0] + " " + q.tokens[1] + "\""
                                     : "\"" + q.tokens[0] + "\"" + (q.kind == 'O' ? " OR \"" + q.tokens[1] + "\"" : "");
    input.push_back(std::string("Q\t") + q.kind + "\t" + expr);
  }
  // SQLite's bm25() gives better rows lower values, so the script orders ascending and flips the
  // sign. It asks for 30 rows, not 10, to leave room for rows nearly tied with the tenth.
  auto peer = python(R"py(
import sys, sqlite3
c = sqlite3.connect(':memory:')
c.execute("create virtual table t using fts5(x, tokenize='unicode61 remove_diacritics 2')")
queries = []
for line in open(sys.argv[1], encoding='utf-8'):
    kind, rest = line.rstrip('\n').split('\t', 1)
    if kind == 'D':
        rid, text = rest.split('\t', 1)
        c.execute('insert into t(rowid, x) values (?, ?)', (int(rid), text))
    else:
        queries.append(rest.split('\t', 1))
for kind, expr in queries:
    if kind == 'P':
        rows = c.execute('select rowid from t where t match ? order by rowid', (expr,)).fetchall()
        print('R ' + ' '.join('%d' % r for (r,) in rows))
    else:
        rows = c.execute('select rowid, -bm25(t) from t where t match ? order by bm25(t) limit 30', (expr,)).fetchall()
        print('R ' + ' '.join('%d:%r' % (r, s) for r, s in rows))
)py",
                     input);
  ASSERT_EQ(peer.size(), queries.size());

  LocalIndexDir dir;
  std::vector<std::optional<std::string>> texts(docs.begin(), docs.end());
  std::vector<uint64_t> ids(docs.size());
  std::iota(ids.begin(), ids.end(), 1);
  ASSERT_TRUE(build_index_from_stream(doc_stream(texts, ids), *dir.store(), p, FtsBuildLimits{}));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::with_capacity(64 << 20)).value();
  double overlap = 0;
  size_t ors = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    auto params = std::make_shared<FtsSearchParams>();
    // A phrase query gets no limit, as the whole set of rows is compared; slop 0 leaves no room
    // between its words.
    if (q.kind == 'P') {
      params->phrase_slop = 0;
    } else {
      params->limit = 10;
    }
    auto found = index->bm25_search(std::make_shared<const std::vector<std::string>>(q.tokens), params,
                                    q.kind == 'P' ? Operator::And : Operator::Or, nullptr,
                                    std::make_shared<NoOpMetricsCollector>())
                     .value();
    std::vector<std::pair<uint64_t, double>> theirs;
    // Drops the leading R. Ranked items read as "12:3.5", phrase items as "12" alone, which get a
    // score of 0 that isn't used.
    std::istringstream line(peer[i].substr(1));
    for (std::string item; line >> item;) {
      const auto colon = item.find(':');
      theirs.emplace_back(std::stoull(item.substr(0, colon)), colon == std::string::npos ? 0 : std::stod(item.substr(colon + 1)));
    }
    const std::string what = std::string(1, q.kind) + " " + fmt::format("{}", fmt::join(q.tokens, " "));
    std::set<uint64_t> ours(found.row_ids.begin(), found.row_ids.end());
    if (q.kind == 'P') {
      std::set<uint64_t> want;
      for (const auto& [r, _] : theirs) want.insert(r);
      EXPECT_EQ(ours, want) << what;
      continue;
    }
    std::set<uint64_t> top;
    for (size_t k = 0; k < theirs.size() && k < 10; ++k) top.insert(theirs[k].first);
    if (q.kind == 'O') {
      size_t both = 0;
      for (uint64_t r : ours) both += top.count(r);
      // Eight shared rows out of ten count as 0.8; a query without matches at the peer counts as
      // full agreement.
      overlap += top.empty() ? 1.0 : static_cast<double>(both) / static_cast<double>(top.size());
      ++ors;
      continue;
    }
    // With ten matches or fewer nothing is cut off, so the ranking doesn't matter and the sets
    // must be equal.
    if (theirs.size() <= 10) {
      EXPECT_EQ(ours, top) << what;
      continue;
    }
    // Rows clearly above the tenth score are ours too; ours are all at least near it.
    const double cut = theirs[9].second;
    // With a tenth score of 5.0, rows above 5.0005 must be found, and none of ours may lie below
    // 4.9995 or outside the peer's 30 rows. Rows in between may fall on either side of the cut.
    for (const auto& [r, s] : theirs) {
      if (s > cut * (1 + 1e-4)) {
        EXPECT_TRUE(ours.contains(r)) << what << " misses " << r;
      }
    }
    for (uint64_t r : ours) {
      auto at = std::find_if(theirs.begin(), theirs.end(), [&](const auto& e) { return e.first == r; });
      EXPECT_TRUE(at != theirs.end() && at->second >= cut * (1 - 1e-4)) << what << " has " << r;
    }
  }
  EXPECT_GE(overlap / static_cast<double>(ors), 0.8);
  RecordProperty("or_top10_overlap", fmt::format("{:.3f}", overlap / static_cast<double>(ors)));
}

TEST(InvertedPeers, FuzzyExpansionsEqualLevenshteinDistances) {
  // The corpus vocabulary as one partition's token table.
  auto t = build_tokenizer([] {
    InvertedIndexParams p;
    p.stem = p.remove_stop_words = false;
    return p;
  }()).value();
  std::set<std::string> vocab;
  for (const auto& doc : doc_corpus(1500)) {
    for (auto& w : tokenize_text(doc, t)) vocab.insert(w);
  }
  LocalIndexDir dir;
  PartitionBuilder b(0, false);
  // Every word needs a posting list at the same position as its token, so both are added in one
  // step. One entry for document 0 is enough, as only the token table is queried.
  for (const auto& w : vocab) {
    b.tokens.add(w);
    b.posting_lists.emplace_back(false);
    b.posting_lists.back().add(0, PositionRecorder::count(1));
  }
  b.docs.append(0, 1);
  ASSERT_TRUE(b.write(*dir.store(), 1 << 20));
  auto part = InvertedPartition::load(dir.store(), 0, nullptr, VimraCache::no_cache()).value();
  std::vector<std::string> queries;
  size_t k = 0;
  for (const auto& w : vocab) {
    // Takes words at even steps, so the queries are spread over the sorted vocabulary: 2600 words
    // give a step of 5 and 520 candidates, of which the first 500 are kept.
    if (k++ % std::max<size_t>(1, vocab.size() / 500) == 0 && queries.size() < 500) queries.push_back(w);
  }
  std::vector<std::string> input;
  for (const auto& w : vocab) input.push_back("V\t" + w);
  for (const auto& q : queries) input.push_back("Q\t" + q);
  // Python's strings make the peer count edits in characters, not bytes. It sorts by UTF-8 bytes,
  // the order the expansion has to return.
  auto peer = python(R"py(
import sys, Levenshtein
vocab, queries = [], []
for line in open(sys.argv[1], encoding='utf-8'):
    kind, word = line.rstrip('\n').split('\t', 1)
    (vocab if kind == 'V' else queries).append(word)
vocab.sort(key=lambda w: w.encode('utf-8'))
for d in (1, 2):
    for q in queries:
        print('\t'.join(w for w in vocab if Levenshtein.distance(q, w) <= d))
)py",
                     input);
  ASSERT_EQ(peer.size(), 2 * queries.size());
  for (uint32_t d : {1u, 2u}) {
    for (size_t i = 0; i < queries.size(); ++i) {
      auto got = expand_tokens_fuzzy(part.tokens, {queries[i]}, d, UINT64_MAX, 0).value();
      std::string joined;
      for (size_t j = 0; j < got.size(); ++j) joined += (j ? "\t" : "") + got[j];
      ASSERT_EQ(joined, peer[(d - 1) * queries.size() + i]) << queries[i] << " d=" << d;
    }
  }
}

}  // namespace
}  // namespace vimra::index
