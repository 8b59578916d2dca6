# The build-time settings, as one generated header that only the modules
# needing them include.
if(VELMORINE_PUBLIC_KEY STREQUAL "")
  if(NOT VELMORINE_VERSION STREQUAL "0.0.0-dev")
    message(FATAL_ERROR "A release build needs the publisher's key: set VELMORINE_PUBLIC_KEY")
  endif()
  # A development build signs with a key pair of its own, kept in the build tree.
  set(dev_keys ${CMAKE_BINARY_DIR}/dev-keys)
  set(dev_private ${dev_keys}/publisher.key)
  file(MAKE_DIRECTORY ${dev_keys})
  if(NOT EXISTS ${dev_private})
    find_program(OPENSSL_COMMAND openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_COMMAND} genpkey -algorithm ed25519 -out ${dev_private}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl genpkey failed")
    endif()
    file(CHMOD ${dev_private} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  find_program(OPENSSL_COMMAND openssl REQUIRED)
  # The raw public key is the last 32 bytes of its DER form.
  execute_process(COMMAND ${OPENSSL_COMMAND} pkey -in ${dev_private} -pubout -outform DER
                  COMMAND tail -c 32
                  COMMAND base64 -w0
                  OUTPUT_VARIABLE key_text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not derive the development public key")
  endif()
  string(STRIP "${key_text}" key_text)
  file(WRITE ${dev_keys}/publisher.pub "${key_text}\n")
elseif(EXISTS "${VELMORINE_PUBLIC_KEY}")
  file(READ "${VELMORINE_PUBLIC_KEY}" key_text)
  string(STRIP "${key_text}" key_text)
else()
  set(key_text "${VELMORINE_PUBLIC_KEY}")
endif()
set(VELMORINE_KEY_TEXT "${key_text}")

# The identity becomes file names and the window class: one safe name,
# never a path, an option or a dot file.
function(velmorine_check_identity id name)
  string(LENGTH "${id}" id_length)
  if(NOT id MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$" OR id_length GREATER 64)
    message(FATAL_ERROR "VELMORINE_ID must be 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit: \"${id}\"")
  endif()
  if(name STREQUAL "")
    message(FATAL_ERROR "VELMORINE_NAME must not be empty")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${name}" "${control}" at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "VELMORINE_NAME must not hold control characters")
    endif()
  endforeach()
endfunction()

# velmorine_buildinfo(FILE): the header for the settings as they stand in
# the caller's scope, each written as a C++ string literal's content.
function(velmorine_buildinfo file)
  velmorine_check_identity("${VELMORINE_ID}" "${VELMORINE_NAME}")
  foreach(pair VERSION:VELMORINE_VERSION BASE_URL:VELMORINE_DEFAULT_BASE_URL KEY:VELMORINE_KEY_TEXT
               ID:VELMORINE_ID NAME:VELMORINE_NAME)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 field)
    list(GET pair 1 setting)
    string(REPLACE "\\" "\\\\" text "${${setting}}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(BUILDINFO_${field} "${text}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/buildinfo.h.in ${file} @ONLY)
endfunction()

velmorine_buildinfo(${CMAKE_BINARY_DIR}/generated/buildinfo.h)
add_library(vm_buildinfo INTERFACE)
target_include_directories(vm_buildinfo INTERFACE ${CMAKE_BINARY_DIR}/generated)
