"""Test doubles and small utilities shared by the resolver's top-level tests."""
