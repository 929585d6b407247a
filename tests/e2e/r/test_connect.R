# Connection creation from R through .C (by-reference family) against the emulator program: logon
# mechanism NONE at every sslmode, plain and TLS; every socket the driver opened is closed once
# the connection is.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

gateway_program <- Sys.getenv("VELLAMAR_GATEWAY")
if (!nzchar(gateway_program)) {
  cat("skipped: needs the emulator program\n")
  quit(status = 0)
}

# The programs started here need no sanitizer runtime of the host's.
Sys.unsetenv("LD_PRELOAD")

# One vellamar-gateway program: its standard input is a fifo this script writes, its standard
# output a file.
spawn_gateway <- function(...) {
  dir <- tempfile("gw")
  dir.create(dir)
  fifo_path <- file.path(dir, "in")
  out_path <- file.path(dir, "out")
  pid_path <- file.path(dir, "pid")
  system2("mkfifo", fifo_path)
  cmd <- paste("echo $$ >", shQuote(pid_path), "; exec", shQuote(gateway_program), "--port 0", paste(c(...), collapse = " "),
               "<", shQuote(fifo_path), ">", shQuote(out_path))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  list(dir = dir, fifo_path = fifo_path, out_path = out_path, pid_path = pid_path)
}

# Opens the program's input. Every program is spawned before any input is opened: a program
# spawned later would hold an open input too (R does not close it in children), and the end of
# input would never reach the first one.
attach_gateway <- function(spawned) {
  dir <- spawned$dir
  fifo_path <- spawned$fifo_path
  out_path <- spawned$out_path
  pid_path <- spawned$pid_path
  input <- fifo(fifo_path, open = "w", blocking = TRUE)
  read_lines <- function(n) {
    for (i in 1:500) {
      lines <- if (file.exists(out_path)) readLines(out_path, warn = FALSE) else character(0)
      if (length(lines) >= n) return(lines)
      Sys.sleep(0.01)
    }
    stop("the emulator did not answer", call. = FALSE)
  }
  port <- as.integer(read_lines(1)[1])
  asked <- 1
  stats <- function() {
    writeLines("stats", input)
    flush(input)
    asked <<- asked + 1
    line <- read_lines(asked)[asked]
    kv <- strsplit(strsplit(line, " ")[[1]], "=")
    setNames(as.integer(sapply(kv, `[`, 2)), sapply(kv, `[`, 1))
  }
  wait_all_closed <- function() {
    for (i in 1:250) {
      s <- stats()
      if (s[["accepted"]] == s[["closed"]]) return(s)
      Sys.sleep(0.02)
    }
    s
  }
  stop_gateway <- function() {
    close(input)
    # The program ends once its standard input closes; wait until it has.
    # Ended once its process is gone or only waits to be reaped.
    stat_path <- file.path("/proc", readLines(pid_path, warn = FALSE)[1], "stat")
    for (i in 1:1000) {
      stat <- tryCatch(readLines(stat_path, warn = FALSE), error = function(e) "", warning = function(w) "")
      if (length(stat) == 0 || !nzchar(stat[1]) || grepl("\\) [ZX] ", stat[1])) break
      Sys.sleep(0.01)
    }
    unlink(dir, recursive = TRUE)
  }
  list(port = port, stats = stats, wait_all_closed = wait_all_closed, stop = stop_gateway)
}

log0 <- u64_raw(0)
cases <- list(list("DISABLE", FALSE), list("ALLOW", FALSE), list("PREFER", TRUE), list("REQUIRE", TRUE))
for (case in cases) {
  sslmode <- case[[1]]
  tls <- case[[2]]
  spawned <- list(spawn_gateway(), spawn_gateway("--tls"))
  plain <- attach_gateway(spawned[[1]])
  secure <- attach_gateway(spawned[[2]])
  params <- sprintf('{"host":"127.0.0.1","cop":"false","logmech":"NONE","sslmode":"%s","dbs_port":"%d","https_port":"%d"}',
                    sslmode, plain$port, secure$port)
  res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8),
            handle = u64_raw(0))
  err <- vm_take_error(res)
  check(is.null(err), paste(sslmode, err))
  handle <- res$handle
  check(raw_u64(handle) != 0, "a handle")
  chosen <- if (tls) secure else plain
  check(chosen$stats()[["received"]] >= 1, paste(sslmode, "config request received"))
  res <- .C("rlibCloseConnection", log0, handle, errCount = integer(1), errPtr = raw(8))
  check(is.null(vm_take_error(res)), "close")
  for (g in list(plain, secure)) {
    s <- g$wait_all_closed()
    check(s[["accepted"]] == s[["closed"]], paste(sslmode, "every socket closed"))
  }
  plain$stop()
  secure$stop()
}
cat("connect tests passed\n")
