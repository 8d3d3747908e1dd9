# The event journal: its file, its schema, its writer thread, and the history read from it (by
# kelhost history, and searched a page at a time for the operators' page).
set(KELHOST_JOURNAL_SOURCES
  kelhost/journal/event_journal.cpp
  kelhost/journal/journal_damage.cpp
  kelhost/journal/journal_history.cpp
  kelhost/journal/journal_output.cpp
  kelhost/journal/journal_path.cpp
  kelhost/journal/journal_rows.cpp
  kelhost/journal/journal_search.cpp
  kelhost/journal/journal_schema.cpp
  kelhost/journal/journal_words.cpp
  kelhost/journal/journal_writer.cpp
)
