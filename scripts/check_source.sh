#!/usr/bin/env bash
# Rules of the source that the compiler cannot see; each failure names the file and line.
#
# - A CorruptFile names the damaged file: no `VimraError::corrupt_file` with an empty path
#   (`""`, `std::string()`, `{}`), also when the path is on the next line. Decoders build
#   theirs through the FileOrigin they were given (vimra-core/file_origin.h).
# - Words added to an engine error keep its kind, path, source and location: no VimraError
#   or VimraDBError (a factory, `box_message` or `with_context`) is given another error's
#   text: `x.error().to_string()`, `x->error().message()`, `e.to_string()` and the like (the
#   receivers taken for errors: a call of `error()`, a member `error`, and the names e, err,
#   error, cause, status, st, failed and failure). Add the words with `with_context`, or give
#   the error whole as the new error's source (`VimraError::io(box_error(std::move(e)))`).
#   Where a contract names a kind that takes no source together with the other error's text
#   (a platform or task error shown in an engine kind, a text callers match), the site says
#   why in a comment that begins with the marker
#     // error text kept as a display: <why>
#   on the line of the call or on one of the three lines above it. Checked outside src/ and
#   the tests; vimra-core/error.cc holds the error type's own conversions and is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tracked sources, or (outside a git checkout) every source but the build trees'.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cc' '*.h'
  else
    find . \( -path './build*' -o -path '*/node_modules' -o -path './.git' \) -prune -o \
      \( -name '*.cc' -o -name '*.h' \) -type f -print0
  fi
}

# The sources of the engine and its layers: not the app (src/), not the tests.
engine_sources() {
  sources | tr '\0' '\n' | sed 's|^\./||' |
    grep -Ev '^(src|tests)/|/tests/|^vimra-core/error\.cc$' | tr '\n' '\0'
}


failed=0
while IFS= read -r hit; do
  echo "check_source: $hit: a CorruptFile without the damaged file's path; build it through the" \
       "reader's FileOrigin (or name the path)" >&2
  failed=1
done < <(sources | xargs -0 perl -0777 -ne '
  while (/corrupt_file\(\s*(?:""|std::string\(\s*\)|\{\s*\})\s*[,)]/g) {
    my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
    print "$ARGV:$line\n";
  }')

while IFS= read -r hit; do
  echo "check_source: $hit: an engine error built from another error's text; add the words with" \
       "with_context or give the error whole as the source, or say why with" \
       "'// error text kept as a display: <why>'" >&2
  failed=1
done < <(engine_sources | xargs -0 -r perl -0777 -ne '
  my $s = $_;
  my $recv = qr{(?:(?:\.|->)error\(\)|(?:\.|->)error|\b(?:e|err|error|cause|status|st|failed|failure))\s*(?:\.|->)\s*(?:to_string|message)\b};
  while ($s =~ /\b(?:(?:VimraError|VimraDBError)::\w+|box_message|with_context)\s*\(/g) {
    my ($start, $open) = ($-[0], $+[0]);
    my ($i, $depth) = ($open, 1);
    while ($i < length($s) && $depth > 0) {
      my $c = substr($s, $i, 1);
      $depth++ if $c eq "(";
      $depth-- if $c eq ")";
      $i++;
    }
    next unless substr($s, $open, $i - $open) =~ $recv;
    my $line = 1 + (substr($s, 0, $start) =~ tr/\n//);
    my $eol = index($s, "\n", $start);
    $eol = length($s) if $eol < 0;
    my @before = split /\n/, substr($s, 0, $eol), -1;
    my $from = $#before > 3 ? $#before - 3 : 0;
    next if join("\n", @before[$from .. $#before]) =~ m{// error text kept as a display: \S};
    print "$ARGV:$line\n";
  }')

if [[ $failed -ne 0 ]]; then
  echo "check_source: failed" >&2
  exit 1
fi
echo "check_source: ok"
