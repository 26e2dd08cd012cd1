"""tools/galera-node's own rules that a real server shows only now and then."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from galera_node_module import galera_node

# Listens on argv[1], then ends its main thread while another thread lives
# on until stdin closes: what a SIGKILLed mariadbd looks like while its
# other threads are still exiting.
MAIN_THREAD_GONE = r"""
import ctypes, socket, sys, threading
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
listener.listen()
threading.Thread(target=sys.stdin.read).start()
print("listening", flush=True)
ctypes.CDLL(None).pthread_exit(None)
"""


class AliveTest(unittest.TestCase):
    def test_a_process_is_alive_and_known_while_any_thread_is_and_gone_after(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "listener.sock")
            child = subprocess.Popen([sys.executable, "-c", MAIN_THREAD_GONE, path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(child.stdout.readline(), b"listening\n")
                deadline = time.monotonic() + 30
                while galera_node.proc_state(child.pid)[0] != "Z":
                    self.assertLess(time.monotonic(), deadline, "the main thread did not end")
                    time.sleep(0.01)
                with socket.socket(socket.AF_UNIX) as client:
                    client.connect(path)  # its socket still takes connections
                self.assertTrue(galera_node.alive(child.pid))
                # Still recognisable as what it was started as.
                self.assertIn(MAIN_THREAD_GONE.encode(), galera_node.cmdline(child.pid))
                self.assertIn(child.pid, galera_node.group_members(os.getpgid(child.pid)))
                child.stdin.close()
                # Gone once every thread has ended, zombie or not: checked
                # before the wait reaps it, so its pid cannot be reused.
                while galera_node.alive(child.pid):
                    self.assertLess(time.monotonic(), deadline, "the last thread did not end")
                    time.sleep(0.01)
                with socket.socket(socket.AF_UNIX) as client:
                    self.assertRaises(ConnectionRefusedError, client.connect, path)
            finally:
                child.kill()
                child.wait(30)


if __name__ == "__main__":
    unittest.main()
