# Batches of bound rows and CSV files of rows from R through .C against the emulator's tables: a
# batch in two segments read back, a UNIQUE violation in the second segment with the saved per-row
# errors, a refused batch, a CSV import and an unreadable file.
source("vellamar_host.R")
source("table_host.R")
vm_load()

gw <- gw_start()
dir <- gw$dir
con <- table_connect(gw$port)

row_counts <- function(from) {
  lines <- gw_listing("rowcounts")
  counts <- as.integer(sub("^rows count=", "", lines))
  counts <- if (length(counts) > from) counts[(from + 1):length(counts)] else integer(0)
  counts[counts > 0]
}

run("CREATE TABLE nums (k INTEGER UNIQUE, v VARCHAR(20))")
before <- length(gw_listing("rowcounts"))
err <- run_batch("INSERT INTO nums VALUES (?, ?)", lapply(0:16999, function(k) list(k, paste0("v", k))))
check(is.null(err), paste("batch:", err))
check(identical(row_counts(before), c(16383L, 617L)), "segments")
got <- select("SELECT k, v FROM nums ORDER BY k")
check(length(got) == 17000, "rows read back")
check(identical(got[[16384]], list(16383L, "v16383")), "first row of segment 2")
check(identical(got[[17000]], list(16999L, "v16999")), "last row")

run("CREATE TABLE uniq (k INTEGER UNIQUE)")
before <- length(gw_listing("rowcounts"))
err <- run_batch("INSERT INTO uniq VALUES (?)", lapply(0:16999, function(k) list(if (k == 16500) 3L else k)))
check(grepl("[Error 528] A failure occurred while executing rows 16384 through 17000 of a batch request.", err,
            fixed = TRUE), paste("528:", err))
check(identical(row_counts(before), c(16383L, 617L)), "segments of the failing batch")
check(identical(select("SELECT COUNT(*) FROM uniq"), list(list(16383L))), "first segment stays")
saved <- select("{fn vellamar_nativesql}{fn vellamar_get_errors}INSERT INTO uniq VALUES (?)")[[1]][[1]]
lines <- grep("^\\[Version ", strsplit(saved, "\n")[[1]], value = TRUE)
check(length(lines) == 617, "one saved text per row of the failed segment")
check(sum(grepl("Batched statement 16501 failed to execute because of Vellamar Database error", lines, fixed = TRUE)) == 1,
      "the failing row's database error")

err <- run_batch("INSERT INTO uniq VALUES (?)", list(list(1L, 2L), list(1L)))
check(grepl("[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 1", err,
            fixed = TRUE), paste("501:", err))

run("CREATE TABLE fromcsv (i INTEGER, v VARCHAR(40))")
csv <- file.path(dir, "in.csv")
writeBin(charToRaw('i,v\n1,"a, b"\n\n2,"say ""hi"""\n3,\n'), csv)
run(sprintf("{fn vellamar_read_csv(%s)}INSERT INTO fromcsv VALUES (?, ?)", csv))
got <- select("SELECT i, v FROM fromcsv ORDER BY i")
check(identical(got, list(list(1L, "a, b"), list(2L, 'say "hi"'), list(3L, NULL))), "CSV read back")
q <- execute(sprintf("{fn vellamar_read_csv(%s)}INSERT INTO fromcsv VALUES (?, ?)", dir), charToRaw("Z"))
check(!is.null(q$error) && grepl("[Error 541] Read error:", q$error, fixed = TRUE), paste("541:", q$error))

table_finish()
cat("batches passed\n")
