"""Driver escape functions that report the session, answered by the driver itself end to end:
session number, auto-commit mode and logon sequence number."""
import unittest

from request_host import Connection, GatewayTestCase


class EscapeSession(GatewayTestCase):
    def one_value(self, con, sql):
        rows = con.query(sql)
        got = con.fetch_all(rows)
        self.assertIsNone(con.close_rows(rows))
        self.assertEqual(len(got), 1)
        return got[0][0]

    def test_session_facts(self):
        con = Connection(self.lib, self.gateway.params())
        try:
            session = self.one_value(con, "{fn vellamar_nativesql}{fn vellamar_session_number}")
            self.assertTrue(session.isdigit(), session)
            self.assertEqual(self.one_value(con, "{fn vellamar_nativesql}{fn vellamar_autocommit}"), "true")
            self.one_value(con, "{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
            self.assertEqual(self.one_value(con, "{fn vellamar_nativesql}{fn vellamar_autocommit}"), "false")
            self.assertEqual(self.one_value(con, "{fn vellamar_nativesql}{fn vellamar_logon_sequence_number}"), "0")
        finally:
            self.assertIsNone(con.close())


if __name__ == "__main__":
    unittest.main()
