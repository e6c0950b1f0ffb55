"""Business layer of the vantrel_master application."""
