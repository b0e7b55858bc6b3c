// The Supabase project this page signs users in to: fill in the two values from the project's
// dashboard (Project Settings -> API). Both are public by design: the anon key only lets a
// browser reach what the project's row level security allows.
//
// Example:
//   const SUPABASE_URL = "https://abcdefghijklmnopqrst.supabase.co";
//   const SUPABASE_ANON_KEY = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9....";
const SUPABASE_URL = "";
const SUPABASE_ANON_KEY = "";
