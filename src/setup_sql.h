#pragma once

#include <QString>

// The database setup for the user's Supabase project as one script to paste into its SQL editor:
// a few comment lines saying what it is, then every migration of supabase/migrations/ (compiled
// in at build time, in the order of their file names), each after a comment line with its file
// name, all in one transaction (`begin;` ... `commit;`). Every migration can run again, so the
// script is safe on a project that has some or all of the setup already.
QString setup_sql();
