FORMAT: str
