"""Module files as an outside PE reader (Debian's python3-pefile) sees them: nothing to warn about
but the share of zero bytes, which comes of the 512-byte file alignment, and a checksum that
matches the file.

    outside_reader_test.py MODULE.gau...
"""

import sys
import unittest

import pefile

ZERO_SHARE = "Byte 0x00 makes up "


class OutsideReaderTest(unittest.TestCase):
    def test_no_warnings_but_the_share_of_zero_bytes(self):
        self.assertTrue(MODULES, "no module files given")
        for path in MODULES:
            with self.subTest(module=path):
                pe = pefile.PE(path)
                try:
                    warnings = [w for w in pe.get_warnings() if not w.startswith(ZERO_SHARE)]
                    self.assertEqual(warnings, [])
                    self.assertTrue(pe.verify_checksum(), "CheckSum does not match the file")
                finally:
                    pe.close()


if __name__ == "__main__":
    MODULES = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
