# The text-to-speech server ships beside the program: glimvoran/ is copied next to quorvantelix, where
# the program looks for it, and its interpreter (venv/bin/python) is made there by its setup.sh.
set(QV_GLIMVORAN_DIR ${CMAKE_BINARY_DIR}/glimvoran)
set(QV_GLIMVORAN_OUTPUTS)
foreach(file server.py setup.sh)
  add_custom_command(OUTPUT ${QV_GLIMVORAN_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/glimvoran/${file} ${QV_GLIMVORAN_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/glimvoran/${file})
  list(APPEND QV_GLIMVORAN_OUTPUTS ${QV_GLIMVORAN_DIR}/${file})
endforeach()
# The interpreter is a link to the system's python3, older than anything here: a stamp marks the set-up.
add_custom_command(OUTPUT ${QV_GLIMVORAN_DIR}/venv.stamp
  COMMAND ${QV_GLIMVORAN_DIR}/setup.sh
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_GLIMVORAN_DIR}/venv.stamp
  DEPENDS ${QV_GLIMVORAN_DIR}/setup.sh
  BYPRODUCTS ${QV_GLIMVORAN_DIR}/venv/bin/python
  COMMENT "Setting up the glimvoran speech server")
add_custom_target(glimvoran ALL DEPENDS ${QV_GLIMVORAN_OUTPUTS} ${QV_GLIMVORAN_DIR}/venv.stamp)
add_dependencies(quorvantelix glimvoran)
