# Doxygen input filter: the public headers are commented in plain `//` lines, which
# Doxygen would skip. This turns them into documentation as Doxygen reads each header
# (the files themselves are not changed):
#  - the comment block that opens the file documents the file (its contract);
#  - a comment line before a declaration documents that declaration; when the declarations
#    right below it, each complete on its line and without a comment of its own, are more
#    fields or constants, or more overloads of the same function, it documents them too (a
#    group: "Disk cache files written and read back, with bytes and time" before seven
#    counters documents each); a comment whose last line ends with ":" documents every
#    such declaration below it, of any kind;
#  - a comment after a declaration (or after a one-line body) on the same line documents
#    that member, and so do the comment lines below it that start in the same column;
#  - section rulers ("// ---- Trace ----") stay plain comments;
#  - a member marked MC_LOCAL (kept inside the library, so no host can call it) is marked
#    private, and the reference leaves it out.
{ line[++n] = $0 }

function is_comment(s) { return s ~ /^[ \t]*\/\/( |$)/ }
function is_ruler(s) { return s ~ /^[ \t]*\/\/ ?---/ }
function indent_of(s) {
  sub(/[^ \t].*$/, "", s)
  return s
}
# A declaration complete on its one line, without a comment of its own: not a comment, a
# preprocessor line, an access label, a forward declaration or the end of a block; it ends
# with ";" or "}", its braces and parentheses balanced.
function is_single_declaration(s,   code) {
  if (s ~ /^[ \t]*($|\/\/|#|}|(public|private|protected)[ \t]*:|friend[ \t])/ || s ~ /\/\//)
    return 0
  if (s ~ /^[ \t]*(class|struct)[^{]*;/)
    return 0
  code = s
  sub(/[ \t]+$/, "", code)
  if (code !~ /[;}]$/)
    return 0
  return gsub(/{/, "{", code) == gsub(/}/, "}", code) && gsub(/\(/, "(", code) == gsub(/\)/, ")", code)
}

# What a declaration declares: "" for a field or a constant (no parenthesis), else the
# function's name.
function declared_function(s,   head) {
  if (index(s, "(") == 0)
    return ""
  head = substr(s, 1, index(s, "(") - 1)
  if (!match(head, /~?[A-Za-z_][A-Za-z_0-9]*[ \t]*$/))
    return "?"
  head = substr(head, RSTART, RLENGTH)
  sub(/[ \t]+$/, "", head)
  return head
}
function same_kind(a, b) {
  return declared_function(a) == declared_function(b) && declared_function(a) != "?"
}

END {
  opening = 1
  for (i = 1; i <= n; i++) {
    s = line[i]
    if (opening && s ~ /^\/\/( |$)/) {
      if (opening == 1) { print "/// \\file"; opening = 2 }
      sub(/^\/\//, "///", s)
      print s
      continue
    }
    opening = 0
    if (s ~ /^[ \t]*MC_LOCAL[ \t]/)
      print indent_of(s) "/// \\private"
    if (is_ruler(s)) {
      trailing = 0; in_block = 0
      print s
      continue
    }
    if (trailing && s ~ /^[ \t]*\/\/ / && index(s, "//") == trailing) {
      sub(/\/\/ /, "///< ", s)
      print s
      continue
    }
    if (is_comment(s)) {
      if (!in_block) {
        # A comment block starts: a run of two or more declarations after it is a group,
        # each member documented by it.
        j = i
        while (j < n && is_comment(line[j + 1]) && !is_ruler(line[j + 1]))
          j++
        k = j
        any_kind = line[j] ~ /:[ \t]*$/
        while (k < n && is_single_declaration(line[k + 1]) &&
               (k == j || any_kind || same_kind(line[j + 1], line[k + 1])))
          k++
        if (k - j >= 2) {
          print indent_of(s) "///@{"
          group_end = k
          group_indent = indent_of(s)
        }
      }
      trailing = 0; in_block = 1
      sub(/\/\//, "///", s)
      print s
      continue
    }
    in_block = 0
    if (s ~ /^[^"\/]*[;,{}][ \t]*\/\/ / && s !~ /^[ \t]*}/) {
      trailing = index(s, "//")
      sub(/\/\/ /, "///< ", s)
      print s
    } else {
      trailing = 0
      print s
    }
    if (i == group_end) {
      print group_indent "///@}"
      group_end = 0
    }
  }
}
