# The program's data, laid out the same way in the build tree and in an installed prefix so that the
# program finds it from its own location (src/core/install_layout.hpp):
#   <build>/tulor-assistant          <build>/share/tulor-assistant/silero_vad.onnx, <build>/share/icons/hicolor/...
#   <prefix>/bin/tulor-assistant     <prefix>/share/tulor-assistant/silero_vad.onnx, <prefix>/share/icons/hicolor/...
set(TULOR_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(_data_outputs)

# The voice-activity model (fetched by scripts/setup).
set(_model ${CMAKE_SOURCE_DIR}/resources/silero_vad.onnx)
if(EXISTS ${_model})
  set(_model_out ${TULOR_SHARE_DIR}/tulor-assistant/silero_vad.onnx)
  add_custom_command(OUTPUT ${_model_out}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_model} ${_model_out}
    DEPENDS ${_model} COMMENT "Placing the voice-activity model next to the program" VERBATIM)
  list(APPEND _data_outputs ${_model_out})
else()
  message(WARNING "resources/silero_vad.onnx is missing (run scripts/setup): voice gating will be off")
endif()

# Icons: the application icon in the hicolor sizes and the two tray pictures, drawn from their SVGs.
set(TULOR_ICON_SIZES 16 22 24 32 48 64 128 256)
set(_icon_src ${CMAKE_SOURCE_DIR}/resources/icons)
foreach(size IN LISTS TULOR_ICON_SIZES)
  set(_names tulor-assistant)
  if(size EQUAL 32)
    list(APPEND _names tulor-assistant-tray-idle tulor-assistant-tray-recording)
  endif()
  foreach(name IN LISTS _names)
    set(_out ${TULOR_SHARE_DIR}/icons/hicolor/${size}x${size}/apps/${name}.png)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TULOR_SHARE_DIR}/icons/hicolor/${size}x${size}/apps
      COMMAND render_icons ${_icon_src}/${name}.svg ${size} ${_out}
      DEPENDS render_icons ${_icon_src}/${name}.svg VERBATIM)
    list(APPEND _data_outputs ${_out})
  endforeach()
endforeach()
set(_scalable ${TULOR_SHARE_DIR}/icons/hicolor/scalable/apps/tulor-assistant.svg)
add_custom_command(OUTPUT ${_scalable}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_icon_src}/tulor-assistant.svg ${_scalable}
  DEPENDS ${_icon_src}/tulor-assistant.svg VERBATIM)
list(APPEND _data_outputs ${_scalable})

add_custom_target(tulor_data ALL DEPENDS ${_data_outputs})
# Every program of the build (the application, tests, benchmarks) links tulor_app: its data is ready first.
add_dependencies(tulor_app tulor_data)

# ---- install: bin/, the ONNX Runtime library beside it, share/ --------------------------------------
include(GNUInstallDirs)
set_target_properties(tulor-assistant PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/tulor-assistant")
install(TARGETS tulor-assistant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ORT_DIR}/lib/libonnxruntime.so.1 DESTINATION ${CMAKE_INSTALL_LIBDIR}/tulor-assistant)
install(DIRECTORY ${TULOR_SHARE_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/tulor-assistant.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
