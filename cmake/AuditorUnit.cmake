# The auditor's systemd unit, written by `cmake --install` beside the installed programs with the
# installed helper's absolute path: systemd links the file in when the app registers the daemon.
# Included by the install script of audit-helper/CMakeLists.txt.

function(ot_write_auditor_unit target_dir program_dir)
  get_filename_component(program_dir "${program_dir}" ABSOLUTE)
  set(helper "${program_dir}/ombrel-audit-helper")
  # The path goes into ExecStart as one quoted word; refuse what quoting can't carry.
  if(helper MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "the install folder ${program_dir} can't be named in a systemd unit")
  endif()
  string(REPLACE "%" "%%" quoted "${helper}")
  file(MAKE_DIRECTORY "${target_dir}")
  file(WRITE "${target_dir}/com.vantrel.ombrelterminal.auditor.service"
    "[Unit]\n"
    "Description=Ombrel Terminal Auditor\n"
    "# Restarted however often it ends, as it ends on purpose to restart.\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStart=\"${quoted}\" --console-user\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n")
endfunction()
