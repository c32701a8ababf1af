#include "vimra-index/scalar/inverted/fuzzy.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "platform/utf8/utf8.h"

namespace vimra::index {

namespace {

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    utf8::Step step = utf8::decode(s, i);
    out.push_back(step.cp);
    i += step.len;
  }
  return out;
}

// An NFA state: i characters of the query consumed with e edits.
struct Position {
  uint32_t i;
  uint32_t e;
  auto operator<=>(const Position&) const = default;
};

// Drops the positions another one subsumes: (i, e) covers (j, f) when |i - j| <= f - e.
std::vector<Position> reduce(std::vector<Position> s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  std::vector<Position> out;
  for (const Position& p : s) {
    bool covered = false;
    for (const Position& q : s) {
      if (q == p || q.e >= p.e) continue;
      const uint32_t gap = q.i > p.i ? q.i - p.i : p.i - q.i;
      if (gap <= p.e - q.e) {
        covered = true;
        break;
      }
    }
    if (!covered) out.push_back(p);
  }
  return out;
}

}  // namespace

Result<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view query, uint32_t distance) {
  const std::vector<char32_t> q = decode_all(query);
  const uint32_t n = static_cast<uint32_t>(q.size());
  LevenshteinAutomaton a;
  a.alphabet_ = q;
  std::sort(a.alphabet_.begin(), a.alphabet_.end());
  a.alphabet_.erase(std::unique(a.alphabet_.begin(), a.alphabet_.end()), a.alphabet_.end());
  const size_t symbols = a.alphabet_.size() + 1;  // the last: any character not in the query

  // Deletions are free moves: a position also stands for the positions it reaches by
  // skipping query characters at one edit each.
  auto expand = [&](const std::vector<Position>& s) {
    std::vector<Position> all = s;
    for (const Position& p : s) {
      for (uint32_t k = 1; p.i + k <= n && p.e + k <= distance; ++k) all.push_back({p.i + k, p.e + k});
    }
    return all;
  };
  auto close = [&](std::vector<Position> s) { return reduce(expand(s)); };
  // A state keeps only the positions no other one covers; the positions reached by
  // deletions come back before each step, so a deletion followed by a match is not lost.
  auto next = [&](const std::vector<Position>& s, std::optional<char32_t> c) {
    std::vector<Position> out;
    for (const Position& p : expand(s)) {
      if (p.i < n && c && q[p.i] == *c) out.push_back({p.i + 1, p.e});
      if (p.e < distance) {
        out.push_back({p.i, p.e + 1});                  // insertion
        if (p.i < n) out.push_back({p.i + 1, p.e + 1});  // substitution
      }
    }
    return close(std::move(out));
  };

  std::map<std::vector<Position>, int32_t> ids;
  std::vector<std::vector<Position>> states;
  std::deque<int32_t> todo;
  auto intern = [&](std::vector<Position> s) -> Result<int32_t> {
    if (s.empty()) return kDead;
    auto it = ids.find(s);
    if (it != ids.end()) return it->second;
    if (states.size() >= kMaxAutomatonStates) {
      return std::unexpected(VimraError::index(
          fmt::format("Levenshtein automaton exceeds size limit of {} states", kMaxAutomatonStates)));
    }
    const auto id = static_cast<int32_t>(states.size());
    ids.emplace(s, id);
    states.push_back(std::move(s));
    todo.push_back(id);
    return id;
  };
  VIMRA_TRY(intern(close({{0, 0}})));
  while (!todo.empty()) {
    const int32_t id = todo.front();
    todo.pop_front();
    a.transitions_.resize(states.size() * symbols, kDead);
    for (size_t sym = 0; sym < symbols; ++sym) {
      std::optional<char32_t> c;
      if (sym + 1 < symbols) c = a.alphabet_[sym];
      VIMRA_ASSIGN_OR_RETURN(int32_t to, intern(next(states[static_cast<size_t>(id)], c)));
      a.transitions_.resize(states.size() * symbols, kDead);
      a.transitions_[static_cast<size_t>(id) * symbols + sym] = to;
    }
  }
  a.accepting_.resize(states.size());
  for (size_t s = 0; s < states.size(); ++s) {
    a.accepting_[s] = std::any_of(states[s].begin(), states[s].end(),
                                  [&](const Position& p) { return n - p.i + p.e <= distance; });
  }
  return a;
}

int32_t LevenshteinAutomaton::step(int32_t state, char32_t c) const {
  if (state == kDead) return kDead;
  const size_t symbols = alphabet_.size() + 1;
  auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
  const size_t sym = (it != alphabet_.end() && *it == c) ? static_cast<size_t>(it - alphabet_.begin()) : symbols - 1;
  return transitions_[static_cast<size_t>(state) * symbols + sym];
}

bool LevenshteinAutomaton::matches(std::string_view text) const {
  int32_t s = start();
  for (size_t i = 0; i < text.size() && s != kDead;) {
    utf8::Step step = utf8::decode(text, i);
    s = this->step(s, step.cp);
    i += step.len;
  }
  return s != kDead && accepts(s);
}

std::optional<char32_t> LevenshteinAutomaton::next_live_char(int32_t state, char32_t c) const {
  const size_t symbols = alphabet_.size() + 1;
  std::optional<char32_t> best;
  // A query character after c that keeps the state alive.
  for (auto it = std::upper_bound(alphabet_.begin(), alphabet_.end(), c); it != alphabet_.end(); ++it) {
    if (transitions_[static_cast<size_t>(state) * symbols + static_cast<size_t>(it - alphabet_.begin())] != kDead) {
      best = *it;
      break;
    }
  }
  // Or, when any other character keeps it alive, the first such one after c.
  if (transitions_[static_cast<size_t>(state) * symbols + symbols - 1] != kDead) {
    char32_t d = c + 1;
    for (;;) {
      if (d >= 0xD800 && d <= 0xDFFF) d = 0xE000;
      if (d > 0x10FFFF) break;
      if (!std::binary_search(alphabet_.begin(), alphabet_.end(), d)) {
        if (!best || d < *best) best = d;
        break;
      }
      ++d;
    }
  }
  return best;
}

uint32_t automatic_fuzziness(std::string_view token) {
  if (token.size() < 3) return 0;
  if (token.size() < 6) return 1;
  return 2;
}


Result<std::vector<std::string>> expand_tokens_fuzzy(const TokenSet& tokens, const std::vector<std::string>& query_tokens,
                                                     uint32_t fuzziness, uint64_t max_expansions,
                                                     uint32_t prefix_length, std::vector<uint32_t>* sources) {
  std::vector<std::string> out;
  out.reserve(std::min<uint64_t>(max_expansions, query_tokens.size()));
  if (sources != nullptr) sources->clear();
  for (size_t place = 0; place < query_tokens.size(); ++place) {
    const std::string& q = query_tokens[place];
    auto automaton = LevenshteinAutomaton::build(q, fuzziness);
    if (!automaton) return std::unexpected(std::move(automaton).error().with_context("failed to construct the fuzzy query"));
    const SortedTokenTable* table = tokens.table();
    if (table == nullptr) return std::unexpected(VimraError::index("tokens is not fst, which is not expected"));
    // The prefix is cut back to a character boundary: a key cannot share half a character.
    size_t cut = std::min<size_t>(prefix_length, q.size());
    while (cut > 0 && cut < q.size() && (static_cast<unsigned char>(q[cut]) & 0xC0) == 0x80) --cut;
    const std::string prefix = q.substr(0, cut);
    auto cursor = table->begin();
    if (!prefix.empty()) cursor.seek(prefix);
    std::vector<char32_t> chars;
    std::vector<int32_t> states;  // states[j]: after the first j characters
    while (cursor.valid()) {
      const std::string& key = cursor.key();
      if (!key.starts_with(prefix)) break;
      chars.clear();
      states.assign(1, automaton->start());
      bool dead = false;
      for (size_t i = 0; i < key.size();) {
        utf8::Step step = utf8::decode(key, i);
        i += step.len;
        chars.push_back(step.cp);
        const int32_t next = automaton->step(states.back(), step.cp);
        if (next == LevenshteinAutomaton::kDead) {
          dead = true;
          break;
        }
        states.push_back(next);
      }
      if (!dead) {
        if (automaton->accepts(states.back())) {
          out.push_back(lossy_text(key));
          if (sources != nullptr) sources->push_back(static_cast<uint32_t>(place));
          if (out.size() >= max_expansions) break;
        }
        cursor.next();
        continue;
      }
      // The key dies at its character k: every key that shares its first k characters and
      // goes on with a character the automaton refuses there is skipped in one seek, to the
      // first live character after it (or, when there is none, one level up).
      size_t k = chars.size() - 1;
      std::optional<std::string> target;
      for (;;) {
        if (auto c = automaton->next_live_char(states[k], chars[k])) {
          std::string t;
          for (size_t j = 0; j < k; ++j) utf8::append(t, chars[j]);
          utf8::append(t, *c);
          target = std::move(t);
          break;
        }
        if (k == 0) break;
        --k;
      }
      if (!target) break;
      // Keys that are not UTF-8 re-encode differently: never stand still on one.
      if (*target <= key) {
        cursor.next();
        continue;
      }
      cursor.seek(*target);
    }
  }
  return out;
}

}  // namespace vimra::index
