# Embedded pages: compresses every file of dist/ (plus the npm vendor files) into the page
# table source. Sets KOVA_GENERATED_CONTEXT_SOURCES.
set(KOVA_GENERATED_CONTEXT_SOURCES "")
