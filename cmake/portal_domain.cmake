# The portal's host name as the program uses it: host names compare without regard to case, and
# the engine hands every host over in lower case, so the program keeps the lower-case form (an
# upper-case letter would make every portal address look foreign). Anything but a bare host name
# (labels of letters, digits and hyphens, joined by full stops) is refused.
function(kova_portal_domain out domain)
  if(NOT domain MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
    message(FATAL_ERROR "KOVA_PORTAL_DOMAIN must be a bare host name, got '${domain}'")
  endif()
  string(TOLOWER "${domain}" lower)
  set(${out} "${lower}" PARENT_SCOPE)
endfunction()
