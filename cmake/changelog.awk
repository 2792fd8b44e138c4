# Usage: awk -v maintainer="NAME <ADDRESS>" [-v format=rpm] -f changelog.awk CHANGELOG.md
# Writes the changelog of the packages: one entry per "## VERSION - DATE"
# section of CHANGELOG.md, newest first as there. The text before the first
# section is not part of it. A bullet "- text" becomes "  * text" and every
# other line of the section is indented by two spaces, backticks are dropped,
# and runs of blank lines become one blank line between paragraphs.
# By default the Debian changelog; with format=rpm the %changelog of the RPM
# package, whose entries are headed "* DAY MON D YYYY NAME <ADDRESS> -
# VERSION-1" and keep bullets as "- text" and other lines as they are.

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

# The date of an RPM changelog entry, "Wed Dec 16 2026", from an RFC 5322 one.
function rpm_date(rfc,    part) {
  split(rfc, part, " ")
  return substr(part[1], 1, 3) " " part[3] " " (part[2] + 0) " " part[4]
}

function close_entry() {
  if (version != "" && format != "rpm")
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
  if (format == "rpm")
    printf "* %s %s - %s-1\n", rpm_date(rfc_date(date)), maintainer, version
  else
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
  if (format == "rpm")
    print line
  else if (line ~ /^- /)
    print "  * " substr(line, 3)
  else
    print "  " line
}

END {
  if (!failed) close_entry()
}
