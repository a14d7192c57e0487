# tallybot_write_units(<dir> <prefix>): writes tallybot.service,
# tallybot@.service (with ExecStart=<prefix>/<bindir>/tallybot),
# tallybot-user@.service and the backup units beside each bot unit
# (tallybot-backup.service/.timer, tallybot-backup@.service/.timer) into <dir>.
# Used when configuring and again when installing, for the prefix given then.
set(TALLYBOT_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot.service.in)
set(TALLYBOT_USER_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot-user@.service)
set(TALLYBOT_BACKUP_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot-backup.service.in)
set(TALLYBOT_BACKUP_TIMER_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tallybot-backup.timer.in)
# Every unit the function writes, for the install manifest.
set(TALLYBOT_UNIT_FILES tallybot.service tallybot@.service tallybot-user@.service
    tallybot-backup.service tallybot-backup.timer tallybot-backup@.service tallybot-backup@.timer)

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

  # The backups: the bot's user (named explicitly for tallybot.service, whose
  # dynamic user is otherwise named after the unit) and its state directory.
  set(TALLYBOT_UNIT_STATE "tallybot")
  set(TALLYBOT_BACKUP_OF "tallybot.service")
  set(TALLYBOT_BACKUP_NAME "tallybot-backup.service")
  set(TALLYBOT_BACKUP_TIMER "tallybot-backup.timer")
  set(TALLYBOT_BACKUP_DESCRIPTION "backup of tallybot's data.db")
  set(TALLYBOT_BACKUP_USER "tallybot")
  set(TALLYBOT_BACKUP_REQUIRES "")
  configure_file(${TALLYBOT_BACKUP_UNIT_SOURCE} ${dir}/tallybot-backup.service @ONLY)
  configure_file(${TALLYBOT_BACKUP_TIMER_SOURCE} ${dir}/tallybot-backup.timer @ONLY)
  set(TALLYBOT_UNIT_STATE "tallybot-%i")
  set(TALLYBOT_BACKUP_OF "tallybot@%i")
  set(TALLYBOT_BACKUP_NAME "tallybot-backup@NAME.service")
  set(TALLYBOT_BACKUP_TIMER "tallybot-backup@NAME.timer")
  set(TALLYBOT_BACKUP_DESCRIPTION "backup of tallybot@%i's data.db")
  set(TALLYBOT_BACKUP_USER "tallybot-%i")
  set(TALLYBOT_BACKUP_REQUIRES "Requires=tallybot-user@%i.service\nAfter=tallybot-user@%i.service\n")
  configure_file(${TALLYBOT_BACKUP_UNIT_SOURCE} ${dir}/tallybot-backup@.service @ONLY)
  configure_file(${TALLYBOT_BACKUP_TIMER_SOURCE} ${dir}/tallybot-backup@.timer @ONLY)
endfunction()
