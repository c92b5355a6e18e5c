# A manual page as plain text for Windows: groff's UTF-8 output without
# overstrikes or escapes, every line ended CR LF.
#   cmake -DGROFF=groff -DPAGE=man/NAME.1 -DTEXT=NAME.txt -P manual_text.cmake
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-c -P-b -P-u -P-o ${PAGE}
  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not set ${PAGE}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
