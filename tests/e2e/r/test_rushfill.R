# Bulk loads through RushFill sessions from R through .C against the emulator: rows dealt round
# robin read back identical, a refused row reported for the request, a TRY request that falls back
# to an ordinary batch with its warning, and a REQUIRE request refused.
source("vellamar_host.R")
source("table_host.R")
vm_load()

# Statement information: a load needs it.
gw <- gw_start(c("--sip", "--load-reject", "4"))
con <- logged_on()

load_rows <- function(sql, rows) {
  q <- execute(sql, encode_rows(rows))
  if (is.null(q$error)) close_rows(q$rows)
  q$error
}
texts <- function(sql) {
  got <- select(sql)[[1]][[1]]
  grep("^\\[Version ", strsplit(if (is.null(got)) "" else got, "\n")[[1]], value = TRUE)
}

run("CREATE TABLE r_load (i INTEGER, v VARCHAR(20))")
rows <- lapply(1:20000, function(k) list(k, paste0("v", k)))
before <- length(gw_listing("loads"))
sql <- "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO r_load VALUES (?, ?)"
err <- load_rows(sql, rows)
check(is.null(err), paste("load:", err))
dealt <- gw_load_sessions(before)
check(length(dealt) == 4, "four sessions")
check(identical(dealt[[1]][1:3], c(1L, 5L, 9L)), "round robin")
got <- select("SELECT i, v FROM r_load ORDER BY i")
check(identical(got, rows[-4]), "rows read back, the refused row missing")
saved <- texts(paste0("{fn vellamar_nativesql}{fn vellamar_get_errors}", sql))
check(length(saved) == 1 && grepl("Batched row 4 failed to insert because of Vellamar Database error 2679", saved[1], fixed = TRUE),
      paste("saved:", saved))

run("CREATE TABLE r_try (a INTEGER, v VARCHAR(10))")
try_sql <- "{fn vellamar_try_rushfill}INSERT INTO r_try VALUES (?, ?)"
err <- load_rows(try_sql, list(list(1L, 10L), list(2L, 20L)))
check(is.null(err), paste("try:", err))
check(identical(select("SELECT COUNT(*) FROM r_try"), list(list(2L))), "TRY loads as an ordinary batch")
warnings <- texts(paste0("{fn vellamar_nativesql}{fn vellamar_get_warnings}", try_sql))
check(any(grepl("[Warning 527]", warnings, fixed = TRUE)), paste("527:", warnings))
err <- load_rows("{fn vellamar_require_rushfill}SELECT a FROM r_try", list(list(1L)))
check(!is.null(err) && grepl("[Error 505]", err, fixed = TRUE), paste("505:", err))

table_finish()
