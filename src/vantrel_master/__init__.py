"""The vantrel_master application (host package of the dependency resolver)."""
