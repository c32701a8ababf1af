#!/usr/bin/env bash
# Rules of the source that the compiler cannot see; each failure names the file and line.
#
# - A CorruptFile names the damaged file: no `VimraError::corrupt_file` with an empty path
#   (`""`, `std::string()`, `{}`), also when the path is on the next line. Decoders build
#   theirs through the FileOrigin they were given (vimra-core/file_origin.h).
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

if [[ $failed -ne 0 ]]; then
  echo "check_source: failed" >&2
  exit 1
fi
echo "check_source: ok"
