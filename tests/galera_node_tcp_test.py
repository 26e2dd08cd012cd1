"""tools/galera-node start --tcp: what a node's server is started with, and
that the choice outlives the start (start-node reads it back)."""
import tempfile
import unittest

from galera_node_module import galera_node


class FakeTools:
    mariadbd = "/usr/sbin/mariadbd"


def cluster_in(directory, tcp):
    cluster = galera_node.Cluster(directory, FakeTools())
    cluster.node_count = 3
    cluster.port_base = 4567
    cluster.cluster_name = "test"
    cluster.tcp = tcp
    cluster.write_conf()
    # As start-node and stop-node find it.
    again = galera_node.Cluster(directory, FakeTools())
    again.load_conf()
    return again


class TcpTest(unittest.TestCase):
    def test_each_node_takes_clients_on_its_own_address_when_asked_and_the_socket_alone_otherwise(self):
        with tempfile.TemporaryDirectory() as directory:
            args = cluster_in(directory, tcp=True).node("2").args(bootstrap=False)
            self.assertIn("--bind-address=127.0.0.3", args)
            self.assertIn("--port=3306", args)
            self.assertNotIn("--skip-networking", args)
        with tempfile.TemporaryDirectory() as directory:
            args = cluster_in(directory, tcp=False).node("2").args(bootstrap=False)
            self.assertIn("--skip-networking", args)
            self.assertFalse([a for a in args if a.startswith(("--bind-address", "--port"))])


if __name__ == "__main__":
    unittest.main()
