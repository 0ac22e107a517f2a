# A store folder with a file the service must refuse, made by the host's
# CMake in a folder Wine sees. CASE linked: FOLDER/other and
# FOLDER/settings.xml.journal are one file (a second name). CASE shared: the
# store may be written by everyone (mode 0666, which Wine shows as a DACL
# entry for Everyone).
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
if(CASE STREQUAL "linked")
  file(WRITE ${FOLDER}/other "the user's own file")
  file(CREATE_LINK ${FOLDER}/other ${FOLDER}/settings.xml.journal)
else()
  file(WRITE ${FOLDER}/settings.xml "<wap-provisioningdoc/>")
  file(CHMOD ${FOLDER}/settings.xml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE
       WORLD_READ WORLD_WRITE)
endif()
