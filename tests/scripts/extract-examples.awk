# Prints the example commands of one README, docs/ page or manual page as "LINE<TAB>COMMAND", the
# lines of one command joined where they end in a backslash. What counts as an example:
#   - Markdown: every block fenced as ```sh. Where its lines start with "$ ", those are the commands
#     and the lines after one are its output, printed as "LINE<TAB>?TEXT" after the command (the
#     runner compares them, "..." standing for anything); otherwise every line is a command.
#   - Manual pages: every .nf/.fi block of the EXAMPLES section, roff escapes undone.
# A block whose first line is "# not run by the tests: REASON" is left out; REASON says why (it
# changes the machine, say). Comment lines and blank lines are no commands.
# A "$ " line outside any run block is reported as "LINE<TAB>!unrun", so that a session written
# outside the convention fails instead of going untested.
function flush_command() {
  if (pending != "") printf "%d\t%s\n", pending_line, pending
  pending = ""
}
function take(text, line) {
  if (pending == "") {
    if (text ~ /^[ \t]*(#|$)/) return
    pending_line = line
    pending = text
  } else {
    # The backslash and the line's end go, as the shell drops them: one command, on one line of
    # the output, which the runner reads line by line.
    sub(/\\$/, "", pending)
    pending = pending text
  }
  if (pending ~ /\\$/) return
  flush_command()
}
function block_line(text, line) {
  if (first) {
    first = 0
    skipping = text ~ /^# not run by the tests: /
    prompted = 0
  }
  if (skipping) return
  block[++count] = text
  where[count] = line
  if (text ~ /^\$ /) prompted = 1
}
function end_block(   i) {
  for (i = 1; i <= count; i++) {
    if (!prompted) take(block[i], where[i])
    else if (block[i] ~ /^\$ /) take(substr(block[i], 3), where[i])
    else if (pending != "") take(block[i], where[i])
    else printf "%d\t?%s\n", where[i], block[i]
  }
  flush_command()
  count = 0
}
FNR == 1 { man = FILENAME ~ /\.[1-8]$/ }
man && /^\.SH / { examples = $0 ~ /^\.SH EXAMPLES/; next }
man && examples && /^\.nf/ { inside = 1; first = 1; count = 0; next }
man && inside && /^\.fi/ { inside = 0; end_block(); next }
man && inside {
  text = $0
  gsub(/\\-/, "-", text)
  gsub(/\\e/, "\\", text)
  gsub(/\\\(aq/, "'", text)
  block_line(text, FNR)
  next
}
!man && /^```/ {
  if (!fenced) { fenced = 1; run = $0 ~ /^```sh[ \t]*$/; first = 1; count = 0 }
  else { fenced = 0; if (run) end_block() }
  next
}
!man && fenced && run { block_line($0, FNR); next }
!man && /^(    |\t)?\$ / { printf "%d\t!unrun\n", FNR }
