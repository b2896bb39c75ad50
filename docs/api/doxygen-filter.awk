# Doxygen input filter: the public headers are commented in plain `//` lines, which
# Doxygen would skip. This turns them into documentation as Doxygen reads each header
# (the files themselves are not changed):
#  - the comment block that opens the file documents the file (its contract);
#  - a comment line before a declaration documents that declaration;
#  - a comment after a declaration on the same line documents that member, and so do the
#    comment lines below it that start in the same column;
#  - section rulers ("// ---- Trace ----") stay plain comments.
BEGIN { opening = 1 }
opening && /^\/\/( |$)/ {
  if (opening == 1) { print "/// \\file"; opening = 2 }
  sub(/^\/\//, "///")
  print
  next
}
{ opening = 0 }
/^[ \t]*\/\/ ?-{3,}/ { trailing = 0; print; next }
trailing && /^[ \t]*\/\/ / && index($0, "//") == trailing {
  sub(/\/\/ /, "///< ")
  print
  next
}
/^[ \t]*\/\/( |$)/ { trailing = 0; sub(/\/\//, "///"); print; next }
/^[^"\/]*[;,{][ \t]*\/\/ / {
  trailing = index($0, "//")
  sub(/\/\/ /, "///< ")
  print
  next
}
{ trailing = 0; print }
