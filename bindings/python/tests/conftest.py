import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # kavrix.py
sys.path.insert(0, HERE)                   # x_servers.py, png_reader.py
