# Writes quorvel-emu.1 from the tool's own help (cmake -P, at build time):
# help2man reads `quorvel-emu --help` and `--version`, and the help of every
# subcommand goes in as a SUBCOMMANDS section, so the page says exactly what
# the tool says.
#
#   cmake -DTOOL=... -DHELP2MAN=... -DOUTPUT=... -P ManPage.cmake
set(include_file "${OUTPUT}.include")
set(text "[SUBCOMMANDS]\n")
foreach(command run check status scenario "hob dump" "flashmap dump" "flashmap build" faults)
  separate_arguments(words UNIX_COMMAND "${command}")
  execute_process(COMMAND "${TOOL}" help ${words} OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} help ${command} failed")
  endif()
  # Lines that start with a dot or quote are roff requests; indent them.
  string(REGEX REPLACE "\n([.'])" "\n \\1" help "\n${help}")
  string(APPEND text ".SS \"quorvel-emu ${command}\"\n.nf\n${help}\n.fi\n")
endforeach()
string(APPEND text "[SEE ALSO]\nThe documentation installed with the tool (share/doc/QuorvelSmm): README.md, docs/scenario.md,\ndocs/report.md and the report's JSON Schema docs/report.schema.json.\n")
file(WRITE "${include_file}" "${text}")
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
    --name "run the QuorvelSmm SMM driver on a modelled PI firmware platform"
    --include "${include_file}" --output "${OUTPUT}" "${TOOL}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${TOOL}")
endif()
