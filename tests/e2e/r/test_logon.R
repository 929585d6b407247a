# Opens and closes a VX2 connection from R (.C) against the emulator program on loopback.
source("vellamar_host.R")

gateway <- Sys.getenv("VELLAMAR_GATEWAY")
if (gateway == "") {
  cat("skipped: needs the emulator program\n")
  quit(status = 0)
}
vm_load()

emulator <- vm_pipe_gateway(gateway)
feed <- emulator$feed
port_file <- emulator$port_file
port <- emulator$port
stopifnot(nzchar(port))

check <- function(cond, what) if (!cond) { close(feed); stop(what) }

params <- sprintf('{"host":"127.0.0.1","cop":"false","sslmode":"DISABLE","dbs_port":"%s","user":"guest","password":"please"}', port)
res <- .C("rlibCreateConnection", u64_raw(0), as.character("r-e2e"), as.character(params),
          errCount = integer(1), errPtr = raw(8), handle = raw(8))
check(res$errCount == 0L, paste("create failed:", vm_take_text(res$errCount, res$errPtr)))
check(raw_u64(res$handle) != 0, "no handle")
closed <- .C("rlibCloseConnection", u64_raw(0), res$handle, errCount = integer(1), errPtr = raw(8))
check(closed$errCount == 0L, paste("close failed:", vm_take_text(closed$errCount, closed$errPtr)))

bad <- .C("rlibCreateConnection", u64_raw(0), as.character("r-e2e"), as.character(sub("please", "nope", params)),
          errCount = integer(1), errPtr = raw(8), handle = raw(8))
text <- vm_take_text(bad$errCount, bad$errPtr)
check(grepl("The UserId, Password or Account is invalid.", text, fixed = TRUE), paste("unexpected:", text))

close(feed)
unlink(port_file)
cat("ok\n")
