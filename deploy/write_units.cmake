# tallybot_write_units(<dir> <prefix>): writes tallybot.service and
# tallybot@.service into <dir>, with ExecStart=<prefix>/<bindir>/tallybot.
# Used when configuring and again when installing, for the prefix given then.
set(TALLYBOT_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot.service.in)

function(tallybot_write_units dir prefix bindir)
  set(TALLYBOT_EXEC_START ${prefix}/${bindir}/tallybot)
  set(TALLYBOT_UNIT_DESCRIPTION "tallybot chat bot")
  set(TALLYBOT_UNIT_STATE "tallybot")
  configure_file(${TALLYBOT_UNIT_SOURCE} ${dir}/tallybot.service @ONLY)
  set(TALLYBOT_UNIT_DESCRIPTION "tallybot chat bot for %i")
  set(TALLYBOT_UNIT_STATE "tallybot-%i")
  configure_file(${TALLYBOT_UNIT_SOURCE} ${dir}/tallybot@.service @ONLY)
endfunction()
