# Usage: awk -v maintainer="NAME <ADDRESS>" -f changelog.awk CHANGELOG.md
# Writes the Debian changelog of the package: one entry per "## VERSION -
# DATE" section of CHANGELOG.md, newest first as there. A bullet "- text"
# becomes "  * text", every other line of the section is indented by two
# spaces, backticks are dropped, and runs of blank lines become one blank line
# between paragraphs. The text before the first section is not part of it.

# The RFC 5322 date of midnight UTC on the ISO date `iso` (YYYY-MM-DD).
function rfc_date(iso,    part, y, m, d, shift, weekday, names, months) {
  split(iso, part, "-")
  y = part[1] + 0; m = part[2] + 0; d = part[3] + 0
  # Sakamoto's method: 0 is Sunday.
  split("0 3 2 5 0 3 5 1 4 6 2 4", shift, " ")
  if (m < 3) y -= 1
  weekday = (y + int(y / 4) - int(y / 100) + int(y / 400) + shift[m] + d) % 7
  split("Sun Mon Tue Wed Thu Fri Sat", names, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", months, " ")
  return names[weekday + 1] ", " sprintf("%02d", d) " " months[m] " " part[1] " 00:00:00 +0000"
}

function close_entry() {
  if (version != "")
    printf "\n -- %s  %s\n", maintainer, rfc_date(date)
}

/^## / {
  close_entry()
  if (version != "") print ""
  if (!match($0, /^## [0-9][0-9.]* - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/)) {
    print "CHANGELOG.md: a heading is not \"## VERSION - YYYY-MM-DD\": " $0 > "/dev/stderr"
    failed = 1
    exit 1
  }
  version = $2
  date = $4
  printf "plim (%s) unstable; urgency=medium\n\n", version
  blank = 0
  started = 0
  next
}

version == "" { next }

/^[ \t]*$/ { blank = 1; next }

{
  line = $0
  gsub(/`/, "", line)
  if (blank && started) print ""
  blank = 0
  started = 1
  if (line ~ /^- /)
    print "  * " substr(line, 3)
  else
    print "  " line
}

END {
  if (!failed) close_entry()
}
