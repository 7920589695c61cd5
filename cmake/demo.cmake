# Runs unremark on a scratch copy of the bundled sample word list, answering "o" at its prompt,
# and shows one letter file before and after, in the terminal's character set.
# Called as: cmake -DTOOL=<unremark> -DSAMPLE=<sample/lexique> -DWORK=<scratch dir> -P demo.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SAMPLE}" DESTINATION "${WORK}")
set(letters "${WORK}/lexique")
set(shown p.dic)

# Standard output, as it is: message() would go to standard error and add its own line breaks.
function(say text)
  file(WRITE "${WORK}/say.txt" "${text}\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${WORK}/say.txt")
  file(REMOVE "${WORK}/say.txt")
endfunction()

# The word list is in code page 437, which a UTF-8 terminal shows as garbage: it goes through
# iconv to the locale's character set (accents approximated where that set lacks them).
find_program(VOXA_ICONV iconv)
find_program(VOXA_LOCALE locale)
set(charset "")
if(VOXA_LOCALE)
  execute_process(COMMAND "${VOXA_LOCALE}" charmap OUTPUT_VARIABLE charset
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Sets `shown_as` to how the text is shown and `text` to the file's lines, indented.
function(letter_text file)
  set(how "as it is, in code page 437")
  set(converted 1)
  if(VOXA_ICONV AND charset)
    execute_process(COMMAND "${VOXA_ICONV}" -f CP437 -t "${charset}//TRANSLIT" "${file}"
                    OUTPUT_VARIABLE content RESULT_VARIABLE converted ERROR_QUIET)
  endif()
  if(converted EQUAL 0 AND charset STREQUAL "ANSI_X3.4-1968")
    set(how "shown in ASCII")
  elseif(converted EQUAL 0)
    set(how "shown in ${charset}")
  else()
    file(READ "${file}" content)
  endif()
  string(REPLACE "\r" "" content "${content}")
  string(REGEX REPLACE "\n$" "" content "${content}")
  string(REPLACE "\n" "\n    " content "${content}")
  set(shown_as "${how}" PARENT_SCOPE)
  set(text "    ${content}" PARENT_SCOPE)
endfunction()

say("Demo: unremark on a copy of the sample word list, in ${letters}.
The sample itself, ${SAMPLE}, is left as it is.
")
letter_text("${letters}/${shown}")
say("${shown} before (CR LF line ends; ${shown_as}):
${text}

$ VOXA=${letters} unremark          (the answer o is typed for you)")

file(WRITE "${WORK}/answer.txt" "o\n")
set(ENV{VOXA} "${letters}")
execute_process(COMMAND "${TOOL}" INPUT_FILE "${WORK}/answer.txt"
                OUTPUT_VARIABLE transcript ERROR_VARIABLE transcript RESULT_VARIABLE status)
file(REMOVE "${WORK}/answer.txt")
# a terminal echoes the answer that was typed; a file does not
string(REPLACE "(O/N) ? :" "(O/N) ? :o\n" transcript "${transcript}")
string(REGEX REPLACE "\n$" "" transcript "${transcript}")
say("${transcript}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "unremark ended with status ${status}")
endif()

letter_text("${letters}/${shown}")
say("
${shown} after (LF line ends, comments and empty lines gone; ${shown_as}):
${text}

The rewritten word list is in ${letters}: a.dic to z.dic, still in code page 437.")
