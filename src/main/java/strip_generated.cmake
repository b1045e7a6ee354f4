# Removes the @javax.annotation.Generated(...) annotation from a generated Java source.
file(READ ${FILE} _text)
string(REGEX REPLACE "@javax\\.annotation\\.Generated\\([^)]*\\)\n" "" _text "${_text}")
file(WRITE ${FILE} "${_text}")
