# The desktop page's texts, built into murvane_desktop. The shared script
# is the action vocabulary (the table the tray reads too) followed by
# assets/desktop/shared.js, joined here so that one table serves both.
set(_desk ${CMAKE_SOURCE_DIR}/assets/desktop)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_desk}/actions.json ${_desk}/shared.js)
file(READ ${_desk}/actions.json _actions)
file(READ ${_desk}/shared.js _shared)
string(STRIP "${_actions}" _actions)
file(WRITE ${CMAKE_BINARY_DIR}/desktop/shared.js.new "const ACTIONS = ${_actions};\n${_shared}")
configure_file(${CMAKE_BINARY_DIR}/desktop/shared.js.new ${CMAKE_BINARY_DIR}/desktop/shared.js COPYONLY)
if(TARGET murvane_desktop)
  murvane_embed(murvane_desktop desktop_page_html ${_desk}/page.html)
  murvane_embed(murvane_desktop desktop_shared_css ${_desk}/shared.css)
  murvane_embed(murvane_desktop desktop_shared_js ${CMAKE_BINARY_DIR}/desktop/shared.js)
  murvane_embed(murvane_desktop desktop_settings_js ${_desk}/settings.js)
  murvane_embed(murvane_desktop desktop_main_js ${_desk}/main.js)
  murvane_embed(murvane_desktop desktop_actions_json ${_desk}/actions.json)
endif()
