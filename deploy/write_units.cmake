# tallybot_write_units(<dir> <prefix>): writes tallybot.service,
# tallybot@.service (with ExecStart=<prefix>/<bindir>/tallybot) and
# tallybot-user@.service into <dir>.
# Used when configuring and again when installing, for the prefix given then.
set(TALLYBOT_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot.service.in)
set(TALLYBOT_USER_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot-user@.service)

function(tallybot_write_units dir prefix bindir)
  set(TALLYBOT_EXEC_START ${prefix}/${bindir}/tallybot)
  set(TALLYBOT_UNIT_DESCRIPTION "tallybot chat bot")
  set(TALLYBOT_UNIT_STATE "tallybot")
  set(TALLYBOT_UNIT_USER "")
  set(TALLYBOT_UNIT_REQUIRES "")
  configure_file(${TALLYBOT_UNIT_SOURCE} ${dir}/tallybot.service @ONLY)
  set(TALLYBOT_UNIT_DESCRIPTION "tallybot chat bot for %i")
  set(TALLYBOT_UNIT_STATE "tallybot-%i")
  # Only the template: the single unit keeps the dynamic user named after it.
  string(CONCAT TALLYBOT_UNIT_USER
    "# One dynamic user per account: one bot cannot signal or trace another.\n"
    "# A name that cannot be a user of its own is refused, never run as a\n"
    "# shared user: the bot checks the user it runs as against this one\n"
    "# (exit 78, should systemd run the unit as another user), and systemd\n"
    "# refuses the names it cannot use: ':' as it loads the unit, the others\n"
    "# ('.', too long, non-ASCII) in tallybot-user@NAME.service, which fails\n"
    "# this one with result \"dependency\". Neither is retried: only a new\n"
    "# instance name helps.\n"
    "User=tallybot-%i\n"
    "Environment=TALLYBOT_EXPECTED_USER=tallybot-%i\n"
    "RestartPreventExitStatus=78 217\n")
  set(TALLYBOT_UNIT_REQUIRES
    "Requires=tallybot-user@%i.service\nAfter=tallybot-user@%i.service\n")
  configure_file(${TALLYBOT_UNIT_SOURCE} ${dir}/tallybot@.service @ONLY)
  configure_file(${TALLYBOT_USER_UNIT_SOURCE} ${dir}/tallybot-user@.service COPYONLY)
endfunction()
