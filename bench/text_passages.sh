#!/usr/bin/env bash
# Cuts the plain-text documentation installed on this machine into passages,
# one per output line, for the real-text runs of hnsw_bench (--text=FILE).
#
#   bench/text_passages.sh > /tmp/passages.txt
#
# Sources, in sorted path order: /usr/share/common-licenses and, under
# /usr/share/doc, copyright files, README*, NEWS*, *.txt, *.md and *.rst,
# gzip'd or not; changelogs and manual pages are left out. Each file gives at
# most its first MAX_BYTES (default 3000), so that a few huge manuals do not
# swamp the many short files where boilerplate repeats. A passage
# is a paragraph (lines up to a blank line, a heading or a copyright-file
# field) with white space collapsed, cut
# at word boundaries into pieces of at most 500 bytes, as an application
# would cut documents into chunks. Repeated boilerplate (licence notices,
# notes on where a licence lives, one-line READMEs) stays in: it is what the index
# has to cope with.
set -euo pipefail
max_bytes=${MAX_BYTES:-3000}

list_sources() {
  find /usr/share/common-licenses -type f 2>/dev/null
  find /usr/share/doc -type f \( -name copyright -o -name 'README*' -o -name 'NEWS*' \
    -o -name '*.txt' -o -name '*.md' -o -name '*.rst' -o -name '*.txt.gz' -o -name '*.md.gz' \
    -o -name '*.rst.gz' \) 2>/dev/null
}

list_sources | LC_ALL=C sort | while IFS= read -r file; do
  case "$file" in
    *.html.gz | *.pdf.gz | *.png.gz | *.svg.gz) continue ;;
    *.gz) { zcat -- "$file" 2>/dev/null || true; } | head -c "$max_bytes" ;;
    *) head -c "$max_bytes" -- "$file" ;;
  esac
  printf '\n\n'
done | LC_ALL=C tr -d '\000\r' | LC_ALL=C awk '
  function flush(   text, cut) {
    text = para
    para = ""
    gsub(/[ \t\f\v]+/, " ", text)
    sub(/^ /, "", text)
    sub(/ $/, "", text)
    while (length(text) > 500) {
      cut = 500
      while (cut > 250 && substr(text, cut + 1, 1) != " ") cut--
      print substr(text, 1, cut)
      text = substr(text, cut + 1)
      sub(/^ /, "", text)
    }
    if (text ~ /[[:alnum:]]/) print text
  }
  /^[ \t]*$/ { if (para != "") flush(); next }
  # A heading, or a field of a machine-readable copyright file, starts a
  # passage of its own, as a chunker that follows document structure does.
  /^(#+ |[A-Z][A-Za-z-]*: )/ { if (para != "") flush() }
  { para = para " " $0 }
  END { if (para != "") flush() }
'
