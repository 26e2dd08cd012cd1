"""tools/galera-node loaded as a module, for the tests of its own rules."""
import importlib.machinery
import importlib.util
import os

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "galera-node")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("galera_node", TOOL)
    spec = importlib.util.spec_from_loader("galera_node", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


galera_node = load_tool()
